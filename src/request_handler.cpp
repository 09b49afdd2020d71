/*
 * Turns a request head into a Response: a fixed file, a file beneath the base folder, a folder's
 * index file or its listing. The target goes through raw_path_of before percent_decode, because an
 * escaped "?" would otherwise end the path as if it began a query. The decoded text is then
 * checked, trimmed and given to SafePath, which opens what it names. From there on the handler
 * works with the opened object. The thread_local strings are reused by later requests on the same
 * thread, so views into them must not outlive the call.
 */
#include "request_handler.hpp"

#include <memory>

#include "builtin_resources.hpp"
#include "cache.hpp"
#include "config.hpp"
#include "file_responder.hpp"
#include "header_processor.hpp"
#include "listing.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "platform.hpp"
#include "utf8.hpp"

namespace orvane {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so callers test the
// sign before combining digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Prints the path as it was sent, before percent-decoding, and escapes it because the client
// chooses its bytes.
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
    // The query is already gone but escapes are still in place, so "/dummy%2Ehtm" does not match
    // here and is handled as an ordinary path.
    if (settings.debug) {
        if (raw_path == "/dummy.htm" || raw_path == "/dummy.html") return "dummy.htm";
        if (raw_path == "/no_file.html") return "this_file_should_not_exist.html";
    }
    if (settings.show_server_signature != 0) return builtin_resource_for_url(raw_path);
    return std::nullopt;
}

// Answers with the first configured index file of the open folder that is a
// regular file inside the base folder; an index name leading outside through
// a link counts as missing. Nothing when there is none.
std::optional<Response> index_file_response(const platform::File& folder, const std::string& folder_path,
                                            const SafePath& safe_path, const std::vector<std::string>& names,
                                            const RequestHead& request) {
    // Separate from the caller's canonical string, which folder_path refers to: resolving into
    // that one would overwrite the folder's path while it is still needed.
    thread_local std::string canonical;
    for (const std::string& name : names) {
        Resolved index = safe_path.resolve_in(folder, folder_path, name, canonical);
        if (index.outcome != PathResolution::Inside || index.info.kind != platform::FileKind::Regular) continue;
        // SafePath sets contents_open when it opened the name without meeting a link, and that
        // handle is served directly. An object found by following links is reopened for reading
        // first.
        if (index.contents_open) return serve_open_file(std::move(index.object), index.info.length, &request);
        // The path as joined is what a failure to open is reported under.
        std::string joined = name.starts_with('/') ? name : folder_path + (folder_path.ends_with('/') ? "" : "/") + name;
        return serve_opened_file(joined, platform::reopen_for_reading(index.object.get()), &request);
    }
    return std::nullopt;
}

Response listing_response(const platform::File& folder, const std::string& folder_path, std::string_view relative,
                          const Config& settings) {
    // Both paths are needed: a folder reached through a link has the same canonical path under a
    // different relative one, and the page is rendered from relative.
    ListingKey key{folder_path, std::string(relative)};
    ListingCache& cache = listing_cache();
    if (auto page = cache.get_from_cache(key, ListingCache::Clock::now())) return page_response(std::move(page));
    auto page = std::make_shared<const std::string>(render_listing(
        folder, relative, {settings.show_server_signature, settings.show_last_modified}));
    // The clock is read again, so the entry carries the time after rendering and not the time of
    // the lookup.
    cache.insert_into_cache(key, page, ListingCache::Clock::now());
    return page_response(std::move(page));
}

}  // namespace

std::string_view raw_path_of(std::string_view target) {
    // absolute-form ("http://host/path"): the path starts after the authority
    if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos &&
                                                  target.find_first_of("/?#") > scheme) {
        std::size_t path = target.find_first_of("/?#", scheme + 3);
        target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
    target = target.substr(0, target.find_first_of("?#"));
    return target.empty() ? std::string_view("/") : target;
}

void percent_decode(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // An incomplete or invalid escape such as "%4" or "%zz" is copied as it stands. "%41"
        // becomes 4 * 16 + 1 = 65, the letter "A".
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
            // Steps over both digits, so nothing is decoded twice: "%2541" yields "%41".
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
}

// "/../docs//" becomes "docs", while a ".." further in, as in "a/../b", is left for SafePath to
// deal with. An empty result stands for the base folder.
std::string_view trim_request_path(std::string_view decoded) {
    std::size_t start = decoded.find_first_not_of("./");
    if (start == std::string_view::npos) return {};
    decoded.remove_prefix(start);
    std::size_t end = decoded.find_last_not_of('/');
    return decoded.substr(0, end + 1);
}

// Looks at the prefix trim_request_path would drop, split at slashes. "/../a" passes, as its
// pieces are empty or "..", but "/.cfg" is caught because the dot belongs to the name after it.
// "/.." passes too, since no text follows the dots.
bool trim_cuts_a_name(std::string_view decoded) {
    const std::size_t kept = decoded.find_first_not_of("./");
    std::string_view removed = decoded.substr(0, kept);
    for (;;) {
        const std::size_t slash = removed.find('/');
        const std::string_view segment = removed.substr(0, slash);
        if (segment.size() > 2) return true;  // "..." and longer are names
        if (slash == std::string_view::npos) {
            // Dots right before the kept text begin its first name.
            return !segment.empty() && kept != std::string_view::npos;
        }
        removed.remove_prefix(slash + 1);
    }
}

Response handle_request(const RequestHead& request, std::string_view peer_ip, const SafePath& safe_path) {
    const Config& settings = config();
    if (settings.debug) debug_echo(request, peer_ip);
    // HEAD and the other methods get the same answer as a missing file, before any path is
    // resolved.
    if (request.method != "GET") return not_found_response();

    std::string_view raw_path = raw_path_of(request.target);
    if (auto fixed = fixed_path_for(raw_path, settings)) return serve_file(std::string(*fixed), nullptr);

    thread_local std::string decoded;
    percent_decode(raw_path, decoded);
    // A NUL would cut the system's path short and name another file.
    if (decoded.find('\0') != std::string::npos || !is_valid_utf8(decoded)) return not_found_response();
    // Leading dots of a name ("/.cfg") are not trimmed into another name.
    if (trim_cuts_a_name(decoded)) return not_found_response();
    // A view into decoded, which must stay unchanged until the listing is made.
    std::string_view relative = trim_request_path(decoded);
    LOG_INFO("IP \"", peer_ip, "\" requested path \"", log::escaped(relative), "\"");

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
        if (resolved.contents_open) return serve_open_file(std::move(resolved.object), resolved.info.length, &request);
        return serve_opened_file(canonical, platform::reopen_for_reading(resolved.object.get()), &request);
    }
    // The listing setting also governs index files: with it off, a folder is answered as not found
    // before directory_index is consulted.
    if (kind != platform::FileKind::Directory || !settings.enable_directory_listing) {
        return not_found_response();
    }
    if (settings.directory_index) {
        if (auto index = index_file_response(resolved.object, canonical, safe_path, *settings.directory_index, request)) {
            return std::move(*index);
        }
    }
    return listing_response(resolved.object, canonical, relative, settings);
}

}  // namespace orvane
