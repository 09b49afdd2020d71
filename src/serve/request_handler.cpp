#include "serve/request_handler.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "platform/paths.hpp"
#include "serve/builtin_resources.hpp"
#include "serve/content_types.hpp"
#include "serve/file_responder.hpp"
#include "serve/header_rules.hpp"
#include "serve/listing.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/precompressed.hpp"
#include "serve/range.hpp"
#include "serve/request_path.hpp"
#include "serve/safe_path.hpp"
#include "serve/site_pages.hpp"

namespace orvane {

namespace {

void debug_echo(const RequestHead& request, std::string_view peer_ip) {
    std::string line = "IP \"";
    line += peer_ip;
    line += "\" requested path \"";
    log::append_escaped(line, raw_path_of(request.target));
    line += "\"";
    log::console_line(line);
    if (request.range && is_visible_ascii(*request.range)) {
        line = "Ranged request with RANGE: ";
        line += *request.range;  // visible ASCII and tabs only: nothing to escape
        log::console_line(line);
    }
}

// GET, and HEAD when configured: HEAD is answered as GET would be, and the
// connection leaves the body out.
bool answers_method(std::string_view method, const Config& settings) {
    return method == "GET" || (settings.answer_head && method == "HEAD");
}

// The debug test paths and the built-in resources, matched on the raw path.
std::optional<std::string_view> fixed_path_for(std::string_view raw_path, const Config& settings) {
    if (settings.debug) {
        if (raw_path == "/dummy.htm" || raw_path == "/dummy.html") return "dummy.htm";
        if (raw_path == "/no_file.html") return "this_file_should_not_exist.html";
    }
    if (settings.show_server_signature != 0) return builtin_resource_for_url(raw_path);
    return std::nullopt;
}

// What the configuration adds to a file answer: its type by the file's name,
// and validators for the files of a base folder.
FileAnswerOptions file_options(std::string_view path, const HandlerContext& context,
                               bool validators) {
    const Config& settings = context.settings;
    FileAnswerOptions options;
    if (settings.send_content_type)
        options.content_type = content_type_for(path, settings.content_types);
    options.validators = validators && settings.conditional_requests;
    options.wall_seconds = context.clocks.wall_seconds;
    return options;
}

// A built-in or test file, opened by its name from the working folder (the
// compiled-in copy of a built-in when that fails). Range and the validators
// of a file do not apply: these are the program's own files, not the site's.
// A built-in's validator is the tag of its bytes, the same for both copies.
Response fixed_file_response(std::string_view path, const RequestHead& request,
                             const HandlerContext& context) {
    const FileAnswerOptions options = file_options(path, context, false);
    if (context.settings.conditional_requests && builtin_resource_bytes(path))
        return serve_builtin_file(std::string(path), request, options);
    return serve_file(std::string(path), nullptr, options);
}

// The answer original() gives for a regular file, or, with precompressed
// siblings configured, the answer from the sibling the request accepts; with
// vary when the file has one.
template <class Original>
Response file_or_sibling(const SiblingPlace& place, const FileAnswerOptions& options,
                         const RequestHead& request, const HandlerContext& context,
                         Original original) {
    const std::vector<ContentCoding>& codings = context.settings.precompressed_encodings;
    if (codings.empty()) return original();
    SiblingAnswer sibling =
        sibling_answer(place, codings, request, context.safe_path, context.file_cache, options);
    if (sibling.response) return std::move(*sibling.response);
    Response response = original();
    if (sibling.varies) add_vary_accept_encoding(response);
    return response;
}

// A file the calling worker's open-file cache keeps, answered from what it keeps.
Response kept_file_response(const CachedFile& kept, std::string_view relative,
                            const RequestHead& request, const HandlerContext& context) {
    LOG_INFO("Full path: ", log::escaped(kept.canonical));
    const FileAnswerOptions options = file_options(kept.canonical, context, true);
    // Copied first: looking up siblings through the cache may drop this entry.
    FileSource file(kept.file);
    const platform::FileInfo info = kept.info;
    return file_or_sibling({relative}, options, request, context, [&] {
        return serve_open_file(std::move(file), info, &request, options);
    });
}

// A regular file that resolution opened and tested: answered through that
// same object, or its sibling found at place.
Response serve_resolved_file(Resolved& file, const std::string& path, const SiblingPlace& place,
                             const RequestHead& request, const HandlerContext& context) {
    const FileAnswerOptions options = file_options(path, context, true);
    return file_or_sibling(place, options, request, context, [&] {
        if (file.contents_open)
            return serve_open_file(std::move(file.object), file.info, &request, options);
        return serve_opened_file(path, platform::reopen_for_reading(file.object.get()), &request,
                                 options);
    });
}

// A regular file of the request path; one opened by a plain name beneath the
// base folder is worth keeping for the next request.
Response regular_file_response(Resolved& file, const std::string& canonical,
                               std::string_view relative, const RequestHead& request,
                               const HandlerContext& context) {
    const bool plainly = file.contents_open;
    Response response = serve_resolved_file(file, canonical, {relative}, request, context);
    if (context.file_cache && plainly) context.file_cache->keep(context.safe_path, relative);
    return response;
}

struct IndexFile {
    Resolved resolved;
    std::string path;  // canonical when opened beneath the folder, else as joined
    std::string_view name;
};

// The first configured index file of the open folder that is a regular file
// inside the base folder; an index name leading outside through a link counts
// as missing.
std::optional<IndexFile> find_index_file(const platform::File& folder,
                                         const std::string& folder_path, const SafePath& safe_path,
                                         const std::vector<std::string>& names) {
    thread_local std::string canonical;
    for (const std::string& name : names) {
        Resolved index = safe_path.resolve_in(folder, folder_path, name, canonical);
        if (index.outcome != PathResolution::Inside ||
            index.info.kind != platform::FileKind::Regular)
            continue;
        if (index.contents_open) return IndexFile{std::move(index), canonical, name};
        // The path as joined is what a failure to open is reported under.
        std::string joined;
        platform::join(joined, folder_path, name);
        return IndexFile{std::move(index), std::move(joined), name};
    }
    return std::nullopt;
}

// The folder's listing page: from the listing cache while it holds one, else
// rendered and stored there. Its links are relative when asked and the
// page's own address ends in "/" (elsewhere a relative link would resolve in
// the parent folder).
Response listing_response(const platform::File& folder, const std::string& folder_path,
                          std::string_view relative, const RequestHead& request,
                          const HandlerContext& context) {
    const Config& settings = context.settings;
    ListingCache& cache = context.listing_cache;
    const bool relative_links =
        settings.relative_listing_links && raw_path_of(request.target).ends_with('/');
    ListingKey key{folder_path, std::string(relative), relative_links};
    auto page = cache.get_from_cache(key, context.clocks.monotonic());
    if (!page) {
        page = std::make_shared<const std::string>(
            render_listing(folder, relative,
                           {settings.show_server_signature, settings.show_last_modified,
                            settings.natural_listing_order, relative_links}));
        cache.insert_into_cache(key, page, context.clocks.monotonic());
    }
    Response response = page_response(std::move(page));
    if (settings.send_content_type) response.add_header("Content-Type", listing_content_type);
    return response;
}

// A folder: its first index file, else its listing; 404 while listings are
// off, unless index files are asked for without them (and one is there).
Response folder_response(Resolved& folder, const std::string& folder_path,
                         std::string_view relative, const RequestHead& request,
                         const HandlerContext& context) {
    const Config& settings = context.settings;
    const bool listing = settings.enable_directory_listing;
    if (!listing && !settings.index_without_listing) return not_found_response();
    std::optional<IndexFile> index;
    if (settings.directory_index) {
        index = find_index_file(folder.object, folder_path, context.safe_path,
                                *settings.directory_index);
    }
    if (!index && !listing) return not_found_response();
    // A folder that is answered is redirected to its path with a trailing
    // slash first, so relative links on its page resolve inside it.
    if (settings.redirect_folders && !raw_path_of(request.target).ends_with('/')) {
        return moved_permanently_response(folder_location(request.target));
    }
    if (index) {
        return serve_resolved_file(index->resolved, index->path,
                                   {index->name, &folder.object, folder_path}, request, context);
    }
    return listing_response(folder.object, folder_path, relative, request, context);
}

// The request path resolved against the base folder: 404 when nothing is
// there, 403 when it leads outside, else the file or folder it names, read
// through the object that was tested.
Response resolved_response(std::string_view relative, const RequestHead& request,
                           const HandlerContext& context) {
    thread_local std::string canonical;
    Resolved resolved = context.safe_path.resolve(relative, canonical);
    switch (resolved.outcome) {
        case PathResolution::Missing:
            LOG_INFO("Error: Path does not exist. ", os_error_display(resolved.error));
            if (auto fallback = fallback_page_response(request, context))
                return std::move(*fallback);
            return not_found_response();
        case PathResolution::Outside:
            LOG_WARN("Error: Path traversal detected.");
            return forbidden_response();
        case PathResolution::Inside: LOG_INFO("Full path: ", log::escaped(canonical)); break;
    }
    switch (resolved.info.kind) {
        case platform::FileKind::Regular:
            return regular_file_response(resolved, canonical, relative, request, context);
        case platform::FileKind::Directory:
            return folder_response(resolved, canonical, relative, request, context);
        default: return not_found_response();
    }
}

// The answer for a decoded relative path: from the open-file cache when it
// keeps the file, else by resolution.
Response path_response(std::string_view relative, const RequestHead& request,
                       const HandlerContext& context) {
    if (context.file_cache) {
        if (const CachedFile* kept = context.file_cache->find(context.safe_path, relative))
            return kept_file_response(*kept, relative, request, context);
    }
    return resolved_response(relative, request, context);
}

// Adds to response the fields of the header rules its path matches: for a
// built-in the raw path, else "/" and the relative path, with the trailing
// "/" the request gave (so "/docs/**" covers the page "/docs/" too).
void apply_rule_fields(Response& response, std::string_view relative, bool trailing_slash,
                       const Config& settings) {
    if (settings.header_rules.empty()) return;
    thread_local std::string rooted;
    rooted.clear();
    if (!relative.starts_with('/')) rooted.push_back('/');
    rooted.append(relative);
    if (trailing_slash && !rooted.ends_with('/')) rooted.push_back('/');
    add_rule_fields(response, rooted, settings.header_rules);
}

// The answer before the 404 page is applied. Each answer is built in place
// and returned by name: a Response is large, and is never moved on its way.
Response answer_request(const RequestHead& request, std::string_view peer_ip,
                        const HandlerContext& context) {
    const Config& settings = context.settings;
    if (settings.debug) debug_echo(request, peer_ip);
    if (!answers_method(request.method, settings)) return not_found_response();

    const std::string_view raw_path = raw_path_of(request.target);
    if (auto fixed = fixed_path_for(raw_path, settings)) {
        Response response = fixed_file_response(*fixed, request, context);
        apply_rule_fields(response, raw_path, false, settings);
        return response;
    }

    thread_local std::string decoded;
    const std::optional<std::string_view> relative = relative_path_of(raw_path, decoded);
    if (!relative) return not_found_response();
    LOG_INFO("IP \"", peer_ip, "\" requested path \"", log::escaped(*relative), "\"");

    Response response = path_response(*relative, request, context);
    apply_rule_fields(response, *relative, raw_path.ends_with('/'), settings);
    return response;
}

}  // namespace

Response handle_request(const RequestHead& request, std::string_view peer_ip,
                        const HandlerContext& context) {
    Response response = answer_request(request, peer_ip, context);
    apply_not_found_page(response, context);
    return response;
}

}  // namespace orvane
