#include "serve/request_handler.hpp"

#include <memory>

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "serve/builtin_resources.hpp"
#include "serve/content_types.hpp"
#include "serve/file_responder.hpp"
#include "serve/listing.hpp"
#include "serve/listing_cache.hpp"
#include "serve/open_file_cache.hpp"
#include "serve/range.hpp"
#include "text/escaping.hpp"
#include "text/utf8.hpp"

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

// The debug test paths and the built-in resources, matched on the raw path.
std::optional<std::string_view> fixed_path_for(std::string_view raw_path, const Config& settings) {
    if (settings.debug) {
        if (raw_path == "/dummy.htm" || raw_path == "/dummy.html") return "dummy.htm";
        if (raw_path == "/no_file.html") return "this_file_should_not_exist.html";
    }
    if (settings.show_server_signature != 0) return builtin_resource_for_url(raw_path);
    return std::nullopt;
}

// GET, and HEAD when configured: HEAD is answered as GET would be, and the
// connection leaves the body out.
bool answers_method(std::string_view method, const Config& settings) {
    return method == "GET" || (settings.answer_head && method == "HEAD");
}

// What the configuration adds to a file answer: its type by the file's name,
// and validators for the files of a base folder.
FileAnswerOptions file_options(std::string_view path, const Config& settings, bool validators) {
    FileAnswerOptions options;
    if (settings.send_content_type)
        options.content_type = content_type_for(path, settings.content_types);
    options.validators = validators && settings.conditional_requests;
    return options;
}

// A regular file that resolution opened and tested: answered through that
// same object.
Response serve_resolved_file(Resolved& file, const std::string& path, const RequestHead& request,
                             const Config& settings) {
    const FileAnswerOptions options = file_options(path, settings, true);
    if (file.contents_open)
        return serve_open_file(std::move(file.object), file.info, &request, options);
    return serve_opened_file(path, platform::reopen_for_reading(file.object.get()), &request,
                             options);
}

struct IndexFile {
    Resolved resolved;
    std::string path;  // canonical when opened beneath the folder, else as joined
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
        if (index.contents_open) return IndexFile{std::move(index), canonical};
        // The path as joined is what a failure to open is reported under.
        std::string joined;
        platform::join(joined, folder_path, name);
        return IndexFile{std::move(index), std::move(joined)};
    }
    return std::nullopt;
}

Response listing_response(const platform::File& folder, const std::string& folder_path,
                          std::string_view relative, const Config& settings) {
    ListingKey key{folder_path, std::string(relative)};
    ListingCache& cache = listing_cache();
    auto page = cache.get_from_cache(key, ListingCache::Clock::now());
    if (!page) {
        page = std::make_shared<const std::string>(
            render_listing(folder, relative,
                           {settings.show_server_signature, settings.show_last_modified,
                            settings.natural_listing_order}));
        cache.insert_into_cache(key, page, ListingCache::Clock::now());
    }
    Response response = page_response(std::move(page));
    if (settings.send_content_type) response.add_header("Content-Type", listing_content_type);
    return response;
}

// A folder: its first index file, else its listing; 404 while listings are
// off, unless index files are asked for without them (and one is there).
Response folder_response(Resolved& folder, const std::string& folder_path,
                         std::string_view relative, const RequestHead& request,
                         const SafePath& safe_path, const Config& settings) {
    const bool listing = settings.enable_directory_listing;
    if (!listing && !settings.index_without_listing) return not_found_response();
    std::optional<IndexFile> index;
    if (settings.directory_index) {
        index = find_index_file(folder.object, folder_path, safe_path, *settings.directory_index);
    }
    if (!index && !listing) return not_found_response();
    // A folder that is answered is redirected to its path with a trailing
    // slash first, so relative links on its page resolve inside it.
    if (settings.redirect_folders && !raw_path_of(request.target).ends_with('/')) {
        return moved_permanently_response(folder_location(relative, request.target));
    }
    if (index) return serve_resolved_file(index->resolved, index->path, request, settings);
    return listing_response(folder.object, folder_path, relative, settings);
}

// The characters of a path that need no encoding: unreserved, sub-delims,
// ":", "@" and "/" (RFC 3986 section 3.3).
bool path_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

}  // namespace

std::string_view raw_path_of(std::string_view target) {
    // absolute-form ("http://host/path"): the path starts after the authority
    if (std::size_t scheme = target.find("://");
        scheme != std::string_view::npos && target.find_first_of("/?#") > scheme) {
        std::size_t path = target.find_first_of("/?#", scheme + 3);
        target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
    target = target.substr(0, target.find_first_of("?#"));
    return target.empty() ? std::string_view("/") : target;
}

std::string_view trim_request_path(std::string_view decoded) {
    std::size_t start = decoded.find_first_not_of("./");
    if (start == std::string_view::npos) return {};
    decoded.remove_prefix(start);
    std::size_t end = decoded.find_last_not_of('/');
    return decoded.substr(0, end + 1);
}

bool trim_cuts_a_name(std::string_view decoded) {
    const std::size_t kept = decoded.find_first_not_of("./");
    std::string_view removed = decoded.substr(0, kept);
    for (;;) {
        const std::size_t slash = removed.find('/');
        const std::string_view segment = removed.substr(0, slash);
        if (segment.size() > 2) return true;  // "..." and longer are names
        if (slash == std::string_view::npos) {
            // Dots right before the kept text begin its first name, unless
            // the kept text starts with a separator of the system ("..\x"
            // on Windows is the segment "..").
            return !segment.empty() && kept != std::string_view::npos &&
                   !platform::is_separator(decoded[kept]);
        }
        removed.remove_prefix(slash + 1);
    }
}

std::string folder_location(std::string_view relative, std::string_view target) {
    std::string location = "/";
    append_percent_encoded(location, relative, path_character);
    if (!relative.empty()) location.push_back('/');
    if (std::size_t query = target.find('?'); query != std::string_view::npos) {
        // The query is kept as sent, already encoded: only bytes that may not
        // stand in a URI at all are encoded.
        std::string_view text = target.substr(query);
        text = text.substr(0, text.find('#'));
        append_percent_encoded(location, text, [](unsigned char c) {
            return path_character(c) || c == '?' || c == '%';
        });
    }
    return location;
}

Response handle_request(const RequestHead& request, std::string_view peer_ip,
                        const SafePath& safe_path) {
    const Config& settings = config();
    if (settings.debug) debug_echo(request, peer_ip);
    if (!answers_method(request.method, settings)) return not_found_response();

    std::string_view raw_path = raw_path_of(request.target);
    if (auto fixed = fixed_path_for(raw_path, settings)) {
        // Built-in and test files: no Range, no validators.
        return serve_file(std::string(*fixed), nullptr, file_options(*fixed, settings, false));
    }

    thread_local std::string decoded;
    percent_decode(raw_path, decoded);
    // A NUL would cut the system's path short and name another file.
    if (decoded.find('\0') != std::string::npos || !is_valid_utf8(decoded))
        return not_found_response();
    // Leading dots of a name ("/.cfg") are not trimmed into another name.
    if (trim_cuts_a_name(decoded)) return not_found_response();
    std::string_view relative = trim_request_path(decoded);
    LOG_INFO("IP \"", peer_ip, "\" requested path \"", log::escaped(relative), "\"");

    OpenFileCache* file_cache = thread_file_cache();
    if (file_cache) {
        if (const CachedFile* kept = file_cache->find(safe_path, relative)) {
            LOG_INFO("Full path: ", log::escaped(kept->canonical));
            return serve_open_file(FileSource(kept->file), kept->info, &request,
                                   file_options(kept->canonical, settings, true));
        }
    }

    thread_local std::string canonical;
    Resolved resolved = safe_path.resolve(relative, canonical);
    switch (resolved.outcome) {
        case PathResolution::Missing:
            LOG_INFO("Error: Path does not exist. ", os_error_display(resolved.error));
            return not_found_response();
        case PathResolution::Outside:
            LOG_WARN("Error: Path traversal detected.");
            return forbidden_response();
        case PathResolution::Inside: LOG_INFO("Full path: ", log::escaped(canonical)); break;
    }

    // Everything below reads through the object that was tested.
    const platform::FileKind kind = resolved.info.kind;
    if (kind == platform::FileKind::Regular) {
        // Opened by a plain name beneath the base folder: worth keeping.
        const bool plainly = resolved.contents_open;
        Response response = serve_resolved_file(resolved, canonical, request, settings);
        if (file_cache && plainly) file_cache->keep(safe_path, relative);
        return response;
    }
    if (kind != platform::FileKind::Directory) return not_found_response();
    return folder_response(resolved, canonical, relative, request, safe_path, settings);
}

}  // namespace orvane
