/*
 * Finds the Content-Type for a path from its extension in two steps: the configured map first,
 * then a sorted compiled-in table. The extension is cut from the last path component and lowered
 * once, and both lookups use that form. A configured entry decides the answer even when it is
 * empty, so the table is reached only for extensions the map does not hold. The result is a view
 * into the map or into static text, never into the path.
 */
#include "serve/content_types.hpp"

#include <algorithm>
#include <array>

#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace orvane {

namespace {

// In the table both views point at string literals, which live as long as the program; the search
// key built in the lookup leaves type empty.
struct KnownType {
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
};

// Sorted by extension (checked below) for a binary search. JavaScript is
// text/javascript (RFC 9239); JSON and XML name their own encoding and take
// no charset parameter.
constexpr std::array known_types{
    KnownType{"7z", "application/x-7z-compressed"},
    KnownType{"aac", "audio/aac"},
    KnownType{"apng", "image/apng"},
    KnownType{"atom", "application/atom+xml"},
    KnownType{"avif", "image/avif"},
    // Binary character maps (a PDF viewer fetches them): no registered type.
    KnownType{"bcmap", "application/octet-stream"},
    KnownType{"bmp", "image/bmp"},
    KnownType{"bz2", "application/x-bzip2"},
    KnownType{"cjs", "text/javascript; charset=utf-8"},
    KnownType{"css", "text/css; charset=utf-8"},
    KnownType{"csv", "text/csv; charset=utf-8"},
    KnownType{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    KnownType{"epub", "application/epub+zip"},
    KnownType{"flac", "audio/flac"},
    KnownType{"gif", "image/gif"},
    KnownType{"gz", "application/gzip"},
    KnownType{"htm", "text/html; charset=utf-8"},
    KnownType{"html", "text/html; charset=utf-8"},
    KnownType{"icc", "application/vnd.iccprofile"},
    KnownType{"ico", "image/vnd.microsoft.icon"},
    KnownType{"ics", "text/calendar; charset=utf-8"},
    KnownType{"jpeg", "image/jpeg"},
    KnownType{"jpg", "image/jpeg"},
    KnownType{"js", "text/javascript; charset=utf-8"},
    KnownType{"json", "application/json"},
    KnownType{"jsonld", "application/ld+json"},
    KnownType{"jxl", "image/jxl"},
    KnownType{"m4a", "audio/mp4"},
    KnownType{"m4v", "video/mp4"},
    KnownType{"map", "application/json"},
    KnownType{"md", "text/markdown; charset=utf-8"},
    KnownType{"mjs", "text/javascript; charset=utf-8"},
    KnownType{"mkv", "video/x-matroska"},
    KnownType{"mov", "video/quicktime"},
    KnownType{"mp3", "audio/mpeg"},
    KnownType{"mp4", "video/mp4"},
    KnownType{"odp", "application/vnd.oasis.opendocument.presentation"},
    KnownType{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    KnownType{"odt", "application/vnd.oasis.opendocument.text"},
    KnownType{"oga", "audio/ogg"},
    KnownType{"ogg", "audio/ogg"},
    KnownType{"ogv", "video/ogg"},
    KnownType{"opus", "audio/ogg"},
    KnownType{"otf", "font/otf"},
    KnownType{"pdf", "application/pdf"},
    KnownType{"pfb", "application/x-font-type1"},
    KnownType{"png", "image/png"},
    KnownType{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    KnownType{"rss", "application/rss+xml"},
    KnownType{"rtf", "application/rtf"},
    KnownType{"svg", "image/svg+xml"},
    KnownType{"tar", "application/x-tar"},
    KnownType{"tif", "image/tiff"},
    KnownType{"tiff", "image/tiff"},
    KnownType{"ttf", "font/ttf"},
    KnownType{"txt", "text/plain; charset=utf-8"},
    KnownType{"vtt", "text/vtt; charset=utf-8"},
    KnownType{"wasm", "application/wasm"},
    KnownType{"wav", "audio/wav"},
    KnownType{"weba", "audio/webm"},
    KnownType{"webm", "video/webm"},
    KnownType{"webmanifest", "application/manifest+json"},
    KnownType{"webp", "image/webp"},
    KnownType{"woff", "font/woff"},
    KnownType{"woff2", "font/woff2"},
    KnownType{"xhtml", "application/xhtml+xml"},
    KnownType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    KnownType{"xml", "application/xml"},
    KnownType{"xz", "application/x-xz"},
    KnownType{"yaml", "application/yaml"},
    KnownType{"yml", "application/yaml"},
    KnownType{"zip", "application/zip"},
    KnownType{"zst", "application/zstd"},
};

// Compares the extension alone, so a search key needs no type. A prefix sorts first: "js", "json",
// "jsonld".
constexpr bool by_extension(const KnownType& a, const KnownType& b) {
    return a.extension < b.extension;
}
// An entry out of order stops the build, since the binary search could miss it. Equal neighbours
// would pass, and the first of them would be found.
static_assert(std::is_sorted(known_types.begin(), known_types.end(), by_extension));

}  // namespace

std::optional<std::string_view> content_type_for(
    std::string_view path, const std::map<std::string, std::string>& configured) {
    const std::string_view name = platform::file_name_of(path);
    const std::size_t dot = name.rfind('.');
    // "a.tar.gz" gives "gz" and ".html" gives "html", while "name" and "name." have no type.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    // An owned copy, as it is lowered in place and the map's find takes a std::string.
    std::string extension(name.substr(dot + 1));
    make_ascii_lower(extension);
    if (!configured.empty()) {
        // Map keys are compared exactly, so a key with a capital letter would never be found.
        if (auto found = configured.find(extension); found != configured.end()) {
            if (found->second.empty()) return std::nullopt;
            // Views the map's own string, so the map must outlive the result and keep the entry
            // unchanged.
            return std::string_view(found->second);
        }
    }
    auto found = std::lower_bound(known_types.begin(), known_types.end(), KnownType{extension, {}},
                                  by_extension);
    // lower_bound gives the first entry not below the key, which need not be a match: "jso" lands
    // on "json", and "zzz" on end(), which must be ruled out before found is read.
    if (found == known_types.end() || found->extension != extension) return std::nullopt;
    return found->type;
}

}  // namespace orvane
