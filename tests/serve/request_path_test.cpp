/*
 * Tables of request targets with the exact strings expected for each. The raw path is cut out of
 * the target, percent-decoded, and only then trimmed to a path relative to the served folder. The
 * last table checks the location a folder redirect sends, which is built from the undecoded target
 * so that its escapes survive. Each loop sets a SCOPED_TRACE, so a failure names the input it came
 * from.
 */
#include "serve/request_path.hpp"

#include <gtest/gtest.h>

#include "text/escaping.hpp"

namespace orvane {
namespace {

TEST(RequestPath, RawPathDropsQueryAndFragment) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a.txt?x=1", "/a.txt"},
        {"/7b3e91c05d.css?v=2", "/7b3e91c05d.css"},
        {"/a#frag", "/a"},
        {"?only=query", "/"},
        {"", "/"},
        {"http://example.com/docs/x?y", "/docs/x"},
        {"http://example.com", "/"},
        {"/a/http://b", "/a/http://b"},
    };
    for (auto [target, expected] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(raw_path_of(target), expected);
    }
}

TEST(RequestPath, PercentDecodingThenTrimming) {
    struct Case {
        std::string_view raw, decoded, relative;
        bool cuts_a_name = false;  // leading dots of a name: answered 404 instead
    };
    // A malformed escape is kept as it stands, and decoding runs only once: in "/%%41" the first
    // percent has no hex digits behind it and stays, while "%41" becomes "A".
    const Case cases[] = {
        {"/", "/", ""},
        {"//", "//", ""},
        {"/./", "/./", ""},
        {"/../", "/../", ""},
        {"/..", "/..", ""},
        {"/../docs/", "/../docs/", "docs"},
        {"/docs//", "/docs//", "docs"},
        {"/%2e%2e/docs", "/../docs", "docs"},
        {"/a%2Fb.txt", "/a/b.txt", "a/b.txt"},
        {"/a%20b.txt", "/a b.txt", "a b.txt"},
        {"/a+b.txt", "/a+b.txt", "a+b.txt"},
        {"/%zz.txt", "/%zz.txt", "%zz.txt"},
        {"/%4", "/%4", "%4"},
        {"/%", "/%", "%"},
        {"/%4g", "/%4g", "%4g"},
        {"/%%41", "/%A", "%A"},
        {"/%c3%A9", "/\xc3\xa9", "\xc3\xa9"},
        {"/.hidden/", "/.hidden/", "hidden", true},
        {"/..cfg", "/..cfg", "cfg", true},
        {"/.../a", "/.../a", "a", true},
        {"/...", "/...", "", true},
        {"/./../.x", "/./../.x", "x", true},
        {"/%2ecfg", "/.cfg", "cfg", true},
        {"/a/.cfg", "/a/.cfg", "a/.cfg"},  // only leading dots are trimmed
        {"/a\\b", "/a\\b", "a\\b"},        // backslashes stay
        {"/a/./b/", "/a/./b/", "a/./b"},
    };
    // All cases share this buffer, so a percent_decode that appended instead of replacing would
    // fail from the second case on.
    std::string decoded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        percent_decode(c.raw, decoded);
        EXPECT_EQ(decoded, c.decoded);
        // Trimming sees the decoded text, so encoded dots count as dots: "/%2e%2e/docs" becomes
        // "/../docs" and then "docs".
        EXPECT_EQ(trim_request_path(decoded), c.relative);
        EXPECT_EQ(trim_cuts_a_name(decoded), c.cuts_a_name);
    }
}

TEST(FolderRedirect, LocationIsTheLastSegmentWithASlashAndTheQueryKept) {
    struct Case {
        std::string_view target, location;
    };
    // Valid escapes are neither decoded nor encoded twice ("/50%25" gives "50%25/"), while a raw
    // space becomes %20 and a raw backslash %5C. The added slash goes before the query, and a
    // fragment is dropped.
    const Case cases[] = {
        {"/docs", "docs/"},
        {"/a/b?x=1", "b/?x=1"},
        // Behind a proxy that serves the folders under /files/, the client
        // asked for /files/tree/deep and resolves "deep/" inside the prefix.
        {"/tree/deep", "deep/"},
        {"/../docs", "docs/"},
        {"/docs/..", "../"},
        {"//docs%2Fsub", "docs%2Fsub/"},  // an encoded slash stays in its segment
        {"/docs?sort=name&x=%41", "docs/?sort=name&x=%41"},
        {"/docs?", "docs/?"},
        {"/docs?a b#frag", "docs/?a%20b"},
        {"http://example.com/docs?q=1", "docs/?q=1"},
        {"/a%20b", "a%20b/"},
        {"/a b", "a%20b/"},
        {"/50%25", "50%25/"},
        {"/a%23b%3Fc", "a%23b%3Fc/"},
        {"/%5Cevil.example", "%5Cevil.example/"},
        {"/\\evil.example", "%5Cevil.example/"},
        {"/%3Cx%3E%22'", "%3Cx%3E%22'/"},
        {"/caf%C3%A9", "caf%C3%A9/"},
        {"/caf\xC3\xA9", "caf%C3%A9/"},
        {"/tab\there\x7f", "tab%09here%7F/"},
        // A colon in a relative path's first segment would read as a scheme.
        {"/a:b@c!$&'()*+,;=-._~", "./a:b@c!$&'()*+,;=-._~/"},
        {"/docs?x=\xC3\xA9<>", "docs/?x=%C3%A9%3C%3E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(folder_location(c.target), c.location);
    }
}

}  // namespace
}  // namespace orvane
