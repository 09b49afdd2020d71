/*
 * Chooses the response for a file in three stages, each entry point handing on to the next: open
 * the path, measure the opened file, then apply the requested range. Ownership of the file moves
 * along the chain into the response that sends it.
 */
#include "file_responder.hpp"

#include "builtin_resources.hpp"
#include "header_processor.hpp"
#include "logging.hpp"
#include "os_error.hpp"

namespace orvane {

Response serve_file(const std::string& path, const RequestHead* headers) {
    return serve_opened_file(path, platform::open_for_reading(path), headers);
}

Response serve_opened_file(const std::string& path, platform::Result<platform::File> opened,
                           const RequestHead* headers) {
    if (!opened) {
        if (auto builtin = builtin_resource_bytes(path)) return builtin_response(*builtin);
        LOG_INFO("ERROR: Unable to open file ", log::escaped(path), ".\n", os_error_display(opened.error));
        return not_found_response();
    }
    // The length is read from the open handle, not the path, so it describes the very file that
    // will be sent.
    auto length = platform::file_length(opened.value.get());
    if (!length) {
        LOG_ERROR("ERROR: Unable to get metadata for file ", log::escaped(path), ".\n",
                  os_error_display(length.error));
        return not_found_response();
    }
    return serve_open_file(std::move(opened.value), length.value, headers);
}

Response serve_open_file(platform::File file, std::uint64_t file_length, const RequestHead* headers) {
    std::optional<ProcessedRange> range;
    if (headers) range = process_range(*headers, file_length);
    if (!range || range->full_file) return full_file_response(std::move(file), file_length);
    // Valid offsets end at file_length - 1: for 100 bytes a lower bound of 99 passes and 100 gets
    // the 416 answer, as does every partial range of an empty file.
    if (range->lower_bound < file_length && range->upper_bound >= range->lower_bound) {
        // Bodies are sent with explicit offsets, so there is no separate
        // positioning step that could fail.
        return partial_file_response(std::move(file), file_length, *range);
    }
    return range_not_satisfiable_response(file_length);
}

}  // namespace orvane
