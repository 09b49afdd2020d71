#include "serve/request_path.hpp"

#include <algorithm>

#include "platform/paths.hpp"
#include "text/escaping.hpp"
#include "text/utf8.hpp"

namespace orvane {

namespace {

// The characters of a path that need no encoding: unreserved, sub-delims,
// ":", "@" and "/" (RFC 3986 section 3.3).
bool path_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

}  // namespace

std::string_view raw_path_of(std::string_view target) {
    // absolute-form ("http://host/path"): the path starts after the
    // authority. The usual origin-form starts with "/" and has none.
    if (std::size_t scheme = target.starts_with('/') ? std::string_view::npos : target.find("://");
        scheme != std::string_view::npos && target.find_first_of("/?#") > scheme) {
        std::size_t path = target.find_first_of("/?#", scheme + 3);
        target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
    // The path ends at the query or the fragment: one pass over the bytes
    // (find_first_of would search its set once per byte).
    const auto end =
        std::find_if(target.begin(), target.end(), [](char c) { return c == '?' || c == '#'; });
    target = target.substr(0, static_cast<std::size_t>(end - target.begin()));
    return target.empty() ? std::string_view("/") : target;
}

std::optional<std::string_view> relative_path_of(std::string_view raw_path, std::string& decoded) {
    percent_decode(raw_path, decoded);
    if (decoded.find('\0') != std::string::npos || !is_valid_utf8(decoded)) return std::nullopt;
    // Leading dots of a name ("/.cfg") are not trimmed into another name.
    if (trim_cuts_a_name(decoded)) return std::nullopt;
    return trim_request_path(decoded);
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

std::string folder_location(std::string_view target) {
    // The last segment of the path as sent (a "%2F" in it stays one
    // segment), so the reference resolves against the request's own URL,
    // whatever prefix a proxy put before it.
    const std::string_view path = raw_path_of(target);
    const std::string_view segment = path.substr(path.rfind('/') + 1);
    const auto as_sent = [](unsigned char c) { return path_character(c) || c == '%'; };
    std::string location;
    // A first segment with a colon would read as a scheme (RFC 3986
    // section 4.2).
    if (segment.find(':') != std::string_view::npos) location = "./";
    append_percent_encoded(location, segment, as_sent);
    location.push_back('/');
    if (std::size_t query = target.find('?'); query != std::string_view::npos) {
        // The query is kept as sent, already encoded: only bytes that may not
        // stand in a URI at all are encoded.
        std::string_view text = target.substr(query);
        text = text.substr(0, text.find('#'));
        append_percent_encoded(location, text,
                               [&](unsigned char c) { return as_sent(c) || c == '?'; });
    }
    return location;
}

}  // namespace orvane
