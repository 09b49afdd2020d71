/*
 * Tests the resources built into the program: a PNG logo, a stylesheet and an HTML manual. One
 * test compares their bytes with the files in the source tree; others take them apart with small
 * helpers, a PNG chunk splitter with its own CRC, a CSS rule finder and a substring counter, to
 * check format and content. The last tests cover the two lookups, from URL path to resource path
 * and from resource path to bytes, and expect both to accept exact matches only.
 */
#include "serve/builtin_resources.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {
namespace {

// An unknown path fails the test but yields an empty view, so the caller carries on without
// reading an empty optional.
std::string_view embedded(std::string_view resource_path) {
    std::optional<std::string_view> bytes = builtin_resource_bytes(resource_path);
    EXPECT_TRUE(bytes.has_value()) << resource_path;
    return bytes.value_or(std::string_view{});
}

// CRC-32 as PNG uses it (ISO 3309: reflected polynomial 0xEDB88320, initial
// value and final xor all ones).
std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) {
        // char may be signed. Without the cast a byte such as 0x89 would be sign-extended and flip
        // the upper 24 bits of the crc as well.
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // Works from the lowest bit up: a set bit is shifted out and the polynomial mixed in.
            // A crc of 1 becomes 0xEDB88320, a crc of 2 becomes 1.
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// The caller must make sure that four bytes follow offset, as nothing is checked here. The bytes
// 00 00 01 00 give 256.
std::uint32_t big_endian_u32(std::string_view data, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    }
    return value;
}

struct PngChunk {
    std::string type;
    // Points into the PNG data given to png_chunks, so it is valid only as long as that data.
    std::string_view payload;
    std::uint32_t stored_crc = 0;
    std::uint32_t computed_crc = 0;
};

// Splits the bytes after the PNG signature into chunks; a chunk that runs past
// the end of the data fails the test and ends the list.
std::vector<PngChunk> png_chunks(std::string_view png) {
    std::vector<PngChunk> chunks;
    // Starts behind the 8 signature bytes. Data of 8 bytes or fewer never enters the loop and
    // gives an empty list.
    std::size_t offset = 8;
    while (offset < png.size()) {
        // 12 bytes is the least a chunk takes: length, type and CRC at 4 each, with no payload.
        // The loop condition keeps the subtraction from wrapping.
        if (png.size() - offset < 12) {
            ADD_FAILURE() << "truncated chunk head at offset " << offset;
            break;
        }
        std::uint32_t length = big_endian_u32(png, offset);
        // The check above leaves at least 12 bytes, so this cannot wrap either. Comparing the
        // remainder with length, instead of adding length to offset, keeps a huge stored length
        // from overflowing a sum. With 30 bytes left, a payload of up to 18 fits.
        if (png.size() - offset - 12 < length) {
            ADD_FAILURE() << "chunk at offset " << offset << " runs past the end";
            break;
        }
        PngChunk chunk;
        chunk.type = std::string(png.substr(offset + 4, 4));
        chunk.payload = png.substr(offset + 8, length);
        chunk.stored_crc = big_endian_u32(png, offset + 8 + length);
        // The stored CRC covers the type and the payload but not the length field, hence 4 +
        // length bytes from the type on.
        chunk.computed_crc = crc32(png.substr(offset + 4, 4 + length));
        chunks.push_back(chunk);
        // A header chunk with 13 payload bytes takes 25, so after the one at offset 8 the next
        // starts at 33.
        offset += 12 + length;
    }
    return chunks;
}

std::string read_source_file(const std::string& relative) {
    // Binary mode, because text mode on Windows would turn CR LF into LF and the size would no
    // longer agree with the embedded bytes.
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body of the first rule written as "{selector} {", up to its closing brace.
std::string_view css_rule_body(std::string_view css, std::string_view selector) {
    // The text must match exactly, with one space before the brace. The search does not look at
    // what stands before the selector, so a caller that wants a whole selector puts a newline in
    // front, as in "\na".
    std::string head = std::string(selector) + " {";
    std::size_t start = css.find(head);
    if (start == std::string_view::npos) return {};
    start += head.size();
    std::size_t end = css.find('}', start);
    if (end == std::string_view::npos) return {};
    return css.substr(start, end - start);
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". needle must not be empty, or
// the search would never move on.
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++found;
    }
    return found;
}

// Ties the helper to a known value, so that a CRC mismatch in the logo test points at the logo and
// not at this arithmetic.
TEST(BuiltinResources, Crc32MatchesTheStandardCheckValue) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(BuiltinResources, EmbeddedBytesEqualTheSourceFiles) {
    for (std::string_view path : {logo_resource, stylesheet_resource, manual_resource}) {
        SCOPED_TRACE(path);
        std::string on_disk = read_source_file(std::string(path));
        // Two empty strings would also be equal; the minimum size rules out a match between files
        // that hold next to nothing.
        EXPECT_GT(on_disk.size(), 1000u);
        EXPECT_EQ(embedded(path).size(), on_disk.size());
        EXPECT_TRUE(embedded(path) == on_disk);
    }
}

TEST(BuiltinResources, LogoIsA256SquareRgbaPngOfThreeChunks) {
    std::string_view png = embedded(logo_resource);
    ASSERT_GT(png.size(), 8u);
    // The length is passed explicitly, so the view does not depend on a search for the terminating
    // zero. The escape \x89 ends before "P", which is no hexadecimal digit.
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

    std::vector<PngChunk> chunks = png_chunks(png);
    std::vector<std::string> types;
    for (const PngChunk& chunk : chunks) {
        types.push_back(chunk.type);
        EXPECT_EQ(chunk.stored_crc, chunk.computed_crc) << chunk.type;
    }
    // Must stop the test on a mismatch, because the lines below index chunks 0 to 2.
    ASSERT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    std::string_view header = chunks[0].payload;
    ASSERT_EQ(header.size(), 13u);
    EXPECT_EQ(big_endian_u32(header, 0), 256u);  // width
    EXPECT_EQ(big_endian_u32(header, 4), 256u);  // height
    EXPECT_EQ(header[8], 8);                     // bits per channel
    EXPECT_EQ(header[9], 6);                     // truecolour with alpha
    EXPECT_EQ(header[10], 0);                    // deflate
    EXPECT_EQ(header[11], 0);                    // adaptive filtering
    EXPECT_EQ(header[12], 0);                    // not interlaced
    EXPECT_FALSE(chunks[1].payload.empty());
    EXPECT_TRUE(chunks[2].payload.empty());
}

TEST(BuiltinResources, StylesheetHoldsTheIconAndLinkRulesInOrder) {
    std::string_view css = embedded(stylesheet_resource);
    for (char c : css) {
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "stylesheet is not ASCII";
    }

    // Order matters where rules weigh the same, since the later one wins: with a:visited behind
    // a:hover, a visited link keeps its own colour under the pointer. The leading newlines tie
    // short selectors such as "a" to the start of a line.
    const std::array<std::string_view, 9> in_order = {"[class^=\"iconoir-\"]::before",
                                                      ".iconoir-arrow-up::before",
                                                      ".iconoir-folder::before",
                                                      ".iconoir-tools::before",
                                                      "\na {",
                                                      "\na:hover {",
                                                      "\na:visited {",
                                                      "\nh1 {",
                                                      "\nh1,\nh2,\nh3 {"};
    std::size_t previous = 0;
    for (std::string_view selector : in_order) {
        std::size_t at = css.find(selector);
        ASSERT_NE(at, std::string_view::npos) << selector;
        // Strictly greater than a start of 0, so even the first selector must have something
        // before it in the stylesheet.
        EXPECT_GT(at, previous) << selector << " is out of order";
        previous = at;
    }

    for (std::string_view icon :
         {".iconoir-arrow-up::before", ".iconoir-folder::before", ".iconoir-tools::before"}) {
        SCOPED_TRACE(icon);
        std::string_view body = css_rule_body(css, icon);
        // The prefixed property contains the plain one's text, so "-webkit-mask-image" and
        // "mask-image" both count here. The next check makes sure that the prefixed form is among
        // them.
        EXPECT_EQ(count(body, "mask-image: url(\"data:image/svg+xml,"), 2u);
        EXPECT_NE(body.find("-webkit-mask-image:"), std::string_view::npos);
    }

    EXPECT_NE(css_rule_body(css, "\na").find("color: #3498db;"), std::string_view::npos);
    EXPECT_NE(css_rule_body(css, "\na").find("text-decoration: none;"), std::string_view::npos);
    EXPECT_NE(css_rule_body(css, "a:hover").find("color: #2ecc71;"), std::string_view::npos);
    EXPECT_NE(css_rule_body(css, "a:visited").find("color: #9b59b6;"), std::string_view::npos);
    // The newline and the " {" that the helper adds pick the rule for h1 alone, as a comma follows
    // h1 in the group. The next line reaches that group through its last selector, h3.
    EXPECT_NE(css_rule_body(css, "\nh1").find("font-size: 2rem;"), std::string_view::npos);
    EXPECT_NE(css_rule_body(css, "h3").find("letter-spacing: 0.03em;"), std::string_view::npos);
}

TEST(BuiltinResources, StylesheetDataUrlsArePercentEncoded) {
    // Inside a double-quoted url(), a raw '"' would end the URL early and a raw
    // '#' would start a fragment; '<' and '>' are rejected by some browsers.
    std::string_view css = embedded(stylesheet_resource);
    constexpr std::string_view open = "url(\"data:image/svg+xml,";
    std::size_t urls = 0;
    for (std::size_t at = css.find(open); at != std::string_view::npos;
         at = css.find(open, at + 1)) {
        std::size_t start = at + open.size();
        // Looks for the quote together with the parenthesis. A raw quote earlier in the URL
        // therefore stays inside data, where the check for forbidden characters finds it.
        std::size_t end = css.find("\")", start);
        ASSERT_NE(end, std::string_view::npos);
        std::string_view data = css.substr(start, end - start);
        EXPECT_EQ(data.find_first_of("<>#\"\n"), std::string_view::npos) << data;
        EXPECT_TRUE(data.starts_with("%3Csvg ")) << data;
        EXPECT_TRUE(data.ends_with("%3C/svg%3E")) << data;
        ++urls;
    }
    // Three icons with two mask properties each. A fixed total also fails the test if the loop
    // found no URL to check.
    EXPECT_EQ(urls, 6u);
}

TEST(BuiltinResources, ManualHasItsFrameReferencesAndSections) {
    std::string_view html = embedded(manual_resource);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
    EXPECT_TRUE(html.ends_with("\n</html>\n"));
    for (std::string_view needle : {
             "<meta charset=\"UTF-8\">",
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
             "<title>OrvaneHTTP user manual</title>",
             "<link rel=\"icon\" href=\"/7b3e91c05d.png\" type=\"image/png\">",
             "<link rel=\"stylesheet\" href=\"/7b3e91c05d.css\">",
             "<img src=\"7b3e91c05d.png\"",
             "<h1>OrvaneHTTP user manual</h1>",
             "<p class=\"footnote\"",
             "MIT License",
         }) {
        EXPECT_NE(html.find(needle), std::string_view::npos) << needle;
    }

    // The body's parts in their order: logo, heading, contents, then sections.
    const std::array<std::string_view, 15> in_order = {
        "<img src=\"7b3e91c05d.png\"",
        "<h1>OrvaneHTTP user manual</h1>",
        "<nav class=\"toc\"",
        "id=\"introduction\"",
        "id=\"getting-started\"",
        "id=\"configuration-file\"",
        "id=\"running-the-server\"",
        "id=\"onion-service\"",
        "id=\"port-forwarding\"",
        "<h2>Configuring port forwarding</h2>",
        "<h2>Concise change log</h2>",
        "<h2>Credits</h2>",
        "<p class=\"footnote\"",
        "<footer>",
        "</body>",
    };
    std::size_t previous = 0;
    for (std::string_view part : in_order) {
        // Searched from the start of the page and not from the previous part, so a part that first
        // turns up ahead of its place fails the comparison below.
        std::size_t at = html.find(part);
        ASSERT_NE(at, std::string_view::npos) << part;
        EXPECT_GT(at, previous) << part << " is out of order";
        previous = at;
    }
    for (std::string_view version :
         {"<h3>0.8.0</h3>", "<h3>0.7.2</h3>", "<h3>0.7.0</h3>", "<h3>0.6.0</h3>"}) {
        EXPECT_NE(html.find(version), std::string_view::npos) << version;
    }
}

TEST(BuiltinResources, ManualTableDocumentsEveryConfigurationKey) {
    std::string_view html = embedded(manual_resource);
    EXPECT_NE(html.find("<tr><th>Parameter</th><th>Type</th><th>Default</th><th>Description</th>"
                        "</tr>"),
              std::string_view::npos);
    for (std::string_view key :
         {"serverBindings", "serverBindings[].basePath", "serverBindings[].bindAddress", "debug",
          "directoryIndex", "enableDirectoryListing", "cache.size", "cache.ttl", "log.level",
          "log.timestamp", "log.output", "shortSizeUnits", "showServerSignature",
          "showLastModified"}) {
        // The closing tag bounds the key, so the row of "serverBindings" is not confused with
        // "serverBindings[].basePath". The count of exactly one also catches a key documented
        // twice.
        std::string row = "<tr><td>" + std::string(key) + "</td>";
        EXPECT_EQ(count(html, row), 1u) << key;
    }
}

TEST(BuiltinResources, ManualTagsAreBalanced) {
    std::string_view html = embedded(manual_resource);
    // Elements without an end tag, such as meta, link and img, have to stay out of this list, as
    // their counts could not agree.
    for (std::string_view tag :
         {"html",   "head",  "body",  "style", "header", "nav", "main", "section",
          "footer", "table", "thead", "tbody", "tr",     "td",  "th",   "ul",
          "ol",     "li",    "pre",   "code",  "p",      "a",   "h2",   "h3"}) {
        std::string name(tag);
        // An opening tag ends in ">" or goes on with a space before its attributes. Matching both
        // forms keeps "<p" from counting "<pre" and "<th" from counting "<thead". Only totals are
        // compared, not nesting.
        std::size_t opened = count(html, "<" + name + ">") + count(html, "<" + name + " ");
        EXPECT_EQ(opened, count(html, "</" + name + ">")) << tag;
    }
}

TEST(BuiltinResources, OnlyTheThreeExactUrlPathsMapToResources) {
    EXPECT_EQ(builtin_resource_for_url("/7b3e91c05d.html"), manual_resource);
    EXPECT_EQ(builtin_resource_for_url("/7b3e91c05d.css"), stylesheet_resource);
    EXPECT_EQ(builtin_resource_for_url("/7b3e91c05d.png"), logo_resource);
    // Near misses: other letter case, a percent-encoded dot, a slash too many or too few, a
    // shortened ending, and a path in the source tree. A lookup that folded case, decoded or
    // normalized its input would accept some of them.
    for (std::string_view path :
         {"/7b3e91c05d.CSS", "/7B3E91C05D.css", "/7b3e91c05d.Png", "/7b3e91c05d%2Ecss",
          "/7b3e91c05d.css/", "7b3e91c05d.css", "//7b3e91c05d.css", "/7b3e91c05d.htm",
          "/7b3e91c05d", "/resources/styles.css", "/", ""}) {
        EXPECT_EQ(builtin_resource_for_url(path), std::nullopt) << path;
    }
}

TEST(BuiltinResources, BytesAreFoundOnlyByTheirResourcePath) {
    // Again near misses, among them a bare file name, a leading slash, another letter case and a
    // folder alone. The answer is nullopt and not an empty view, so an unknown path differs from
    // an empty resource.
    for (std::string_view path : {"styles.css", "/resources/styles.css", "resources/Styles.css",
                                  "resources/other.txt", "resources/", ""}) {
        EXPECT_EQ(builtin_resource_bytes(path), std::nullopt) << path;
    }
}

}  // namespace
}  // namespace orvane
