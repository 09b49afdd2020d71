/*
 * Looks up paths with content_type_for and compares the optional type that comes back with a table
 * of expected values. The first test passes an empty configuration, so the built-in types alone
 * answer; the second passes entries that must win over them. Paths are plain text here, and the
 * tests create no files for them.
 */
#include "serve/content_types.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The text after the last dot of the last path segment decides: "archive.tar.gz" is typed by "gz"
// and "app.js.map" by "map". A path ending in a slash has an empty last segment, hence no type.
TEST(ContentTypes, ByExtensionIgnoringCaseWithCharsetOnText) {
    const std::map<std::string, std::string> none;
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"/srv/www/index.html", "text/html; charset=utf-8"},
        {"/srv/www/INDEX.HTM", "text/html; charset=utf-8"},
        {"app.mjs", "text/javascript; charset=utf-8"},
        {"app.Js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"data.json", "application/json"},
        {"app.js.map", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"add.wasm", "application/wasm"},
        {"photo.JPEG", "image/jpeg"},
        {"clip.mp4", "video/mp4"},
        {"song.mp3", "audio/mpeg"},
        {"font.woff2", "font/woff2"},
        {"archive.tar.gz", "application/gzip"},
        {"resources/logo.png", "image/png"},
        {"site.webmanifest", "application/manifest+json"},
        {"cmaps/UniJIS-UCS2-H.bcmap", "application/octet-stream"},
        {"sRGB.icc", "application/vnd.iccprofile"},
        {"fonts/FoxitSans.pfb", "application/x-font-type1"},
        {"7z.7z", "application/x-7z-compressed"},
        {"zz.zst", "application/zstd"},
        // no type: unknown, no extension, a trailing dot, a dot in a folder name
        {"file.unknownext", std::nullopt},
        {"README", std::nullopt},
        {"name.", std::nullopt},
        {"/srv/v1.2/README", std::nullopt},
        {"", std::nullopt},
        {"/srv/.html/", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(content_type_for(path, none), expected);
    }
}

TEST(ContentTypes, ConfiguredTypesAddReplaceAndRemove) {
    // Keys are lower case without the dot, and "PAGE.GMI" still finds "gmi", so the path's
    // extension is folded before the look-up.
    const std::map<std::string, std::string> configured = {
        {"gmi", "text/gemini"},                     // added
        {"txt", "text/plain; charset=iso-8859-1"},  // replaced
        {"svg", ""},                                // removed from the table
    };
    // A removed extension gives nullopt just as an unknown one does, while "html", which is not
    // configured, still gets its built-in type.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"page.gmi", "text/gemini"},
        {"PAGE.GMI", "text/gemini"},
        {"old.txt", "text/plain; charset=iso-8859-1"},
        {"logo.svg", std::nullopt},
        {"index.html", "text/html; charset=utf-8"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(content_type_for(path, configured), expected);
    }
}

}  // namespace
}  // namespace orvane
