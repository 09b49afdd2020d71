#include "serve/file_responder.hpp"

#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "serve/builtin_resources.hpp"
#include "serve/conditional.hpp"
#include "serve/content_tag.hpp"
#include "serve/range.hpp"

namespace orvane {

namespace {

void add_validators(Response& response, const Validators& validators) {
    response.add_header("Last-Modified", validators.last_modified_value());
    response.add_header("ETag", validators.etag());
}

// The whole file, a part of it, or 416, by the Range field.
Response ranged_answer(FileSource file, std::uint64_t file_length, const RequestHead* headers) {
    std::optional<ProcessedRange> range;
    if (headers) range = process_range(*headers, file_length);
    if (!range || range->full_file) return full_file_response(std::move(file), file_length);
    if (range->lower_bound < file_length && range->upper_bound >= range->lower_bound) {
        // Bodies are sent with explicit offsets, so there is no separate
        // positioning step that could fail.
        return partial_file_response(std::move(file), file_length, *range);
    }
    return range_not_satisfiable_response(file_length);
}

// A 200 of a built-in file with the tag of its bytes, or the 304 or 412 that
// the request's conditional fields ask for instead.
Response tagged_answer(Response answer, std::string_view tag, const RequestHead& request) {
    if (answer.status != 200) return answer;
    switch (evaluate_tag_preconditions(request, tag)) {
        case Precondition::Proceed: break;
        case Precondition::NotModified: {
            Response response = not_modified_response();
            response.add_header("ETag", tag);
            return response;
        }
        case Precondition::Failed: return precondition_failed_response();
    }
    answer.add_header("ETag", tag);
    return answer;
}

}  // namespace

Response serve_file(const std::string& path, const RequestHead* headers,
                    const FileAnswerOptions& options) {
    return serve_opened_file(path, platform::open_for_reading(path), headers, options);
}

Response serve_opened_file(const std::string& path, platform::Result<platform::File> opened,
                           const RequestHead* headers, const FileAnswerOptions& options) {
    if (!opened) {
        if (auto builtin = builtin_resource_bytes(path)) {
            Response response = builtin_response(*builtin);
            if (options.content_type) response.add_header("Content-Type", *options.content_type);
            return response;
        }
        LOG_INFO("ERROR: Unable to open file ", log::escaped(path), ".\n",
                 os_error_display(opened.error));
        return not_found_response();
    }
    auto info = platform::file_info(opened.value.get());
    if (!info) {
        LOG_ERROR("ERROR: Unable to get metadata for file ", log::escaped(path), ".\n",
                  os_error_display(info.error));
        return not_found_response();
    }
    return serve_open_file(std::move(opened.value), info.value, headers, options);
}

Response serve_builtin_file(const std::string& path, const RequestHead& request,
                            const FileAnswerOptions& options) {
    platform::Result<platform::File> opened = platform::open_for_reading(path);
    if (!opened) {  // the compiled-in copy
        const std::optional<std::string_view> tag = builtin_resource_tag(path);
        Response response = serve_opened_file(path, std::move(opened), nullptr, options);
        if (tag) return tagged_answer(std::move(response), *tag, request);
        return response;
    }
    auto info = platform::file_info(opened.value.get());
    if (!info) return serve_opened_file(path, std::move(opened), nullptr, options);  // reports it
    // Read through the file that is sent, so the tag is that of its bytes; a
    // copy that cannot be read is sent as before, without a tag.
    const std::optional<ContentTag> tag = content_tag_of_file(opened.value.get(), info.value);
    Response response = serve_open_file(std::move(opened.value), info.value, nullptr, options);
    if (tag) return tagged_answer(std::move(response), tag->view(), request);
    return response;
}

Response serve_open_file(FileSource file, const platform::FileInfo& info,
                         const RequestHead* headers, const FileAnswerOptions& options) {
    if (!options.validators || headers == nullptr) {
        Response response = ranged_answer(std::move(file), info.length, headers);
        if (options.content_type && response.has_file_body()) {
            response.add_header("Content-Type", *options.content_type);
        }
        return response;
    }

    const std::int64_t now = options.wall_seconds();
    const Validators validators = validators_of(info, now);
    switch (evaluate_preconditions(*headers, validators, now)) {
        case Precondition::Proceed: break;
        case Precondition::NotModified: {
            Response response = not_modified_response();
            add_validators(response, validators);
            return response;
        }
        // Before Range: a part of a file that changed is never sent.
        case Precondition::Failed: return precondition_failed_response();
    }
    // A Range whose If-Range does not hold asks for a copy that is gone:
    // the whole current file is sent instead of a part spliced onto it.
    Response response =
        ranged_answer(std::move(file), info.length,
                      if_range_holds(*headers, validators, now) ? headers : nullptr);
    if (response.has_file_body()) {
        if (options.content_type) response.add_header("Content-Type", *options.content_type);
        add_validators(response, validators);
    }
    return response;
}

}  // namespace orvane
