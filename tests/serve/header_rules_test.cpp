/*
 * Tests header rules from the inside out: path_pattern_matches compares one pattern with one path,
 * header_rule_matches combines a pattern with a list of extensions, and add_rule_fields puts the
 * fields of the matching rules on a Response. The status of the response must be set before
 * add_rule_fields is called, because it decides whether fields are added. The fields refer to the
 * text of the rules, so a rule list has to live as long as the response it was applied to.
 */
#include "serve/header_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(PathPattern, StarsStopAtSlashesOrCrossThem) {
    struct Case {
        std::string_view pattern;
        std::string_view path;
        bool matches;
    };
    const Case cases[] = {
        {"/", "/", true},
        {"/", "/a", false},
        {"/a.txt", "/a.txt", true},
        {"/a.txt", "/a.txt2", false},
        {"/A.txt", "/a.txt", false},  // names are case-sensitive
        {"/*", "/a", true},
        {"/*", "/", true},
        {"/*", "/a/b", false},
        {"/*.js", "/app.js", true},
        {"/*.js", "/lib/app.js", false},
        {"/**", "/", true},
        {"/**", "/a/b/c", true},
        {"/**.js", "/lib/deep/app.js", true},
        {"/**.js", "/lib/app.json", false},
        {"/assets/**", "/assets/a", true},
        {"/assets/**", "/assets/x/y.css", true},
        {"/assets/**", "/assets", false},
        {"/assets/**", "/assetsx/a", false},
        {"/**/index.html", "/index.html", true},  // "**/" may stand for nothing
        {"/**/index.html", "/a/b/index.html", true},
        {"/**/index.html", "/a/bindex.html", false},
        {"/a/**/b", "/a/b", true},
        {"/a/**/b", "/a/x/y/b", true},
        {"/a/*/b", "/a/b", false},
        {"/a/*/b", "/a/x/b", true},
        {"/a/*/b", "/a/x/y/b", false},
        {"/*a*b*", "/xaybz", true},
        {"/*a*b*", "/xbya", false},
        {"/***", "/a/b", true},  // a longer run is "**"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.path));
        EXPECT_EQ(path_pattern_matches(c.pattern, c.path), c.matches);
    }
    // A long path of near-misses stays linear: no backtracking explosion.
    const std::string hostile = "/" + std::string(60000, 'a');
    // The path has no "b", so a matcher that retried each way of sharing the letters among the
    // stars would run practically forever before failing. No time limit is asserted; a regression
    // shows as a test that hangs.
    EXPECT_FALSE(path_pattern_matches("/*a*a*a*a*a*a*a*a*b", hostile));
    EXPECT_FALSE(path_pattern_matches("/**a**a**a**a**a**b", hostile));
}

TEST(HeaderRule, PathAndExtensionsMustBothMatch) {
    // The members are path pattern, extensions and fields. A missing pattern or an empty extension
    // list sets no condition, and the fields stay empty because only matching is tested.
    const HeaderRule by_path{"/app/**", {}, {}};
    const HeaderRule by_extension{std::nullopt, {"wasm", "js"}, {}};
    const HeaderRule by_both{"/app/**", {"js"}, {}};
    struct Case {
        const HeaderRule& rule;
        std::string_view path;
        bool matches;
    };
    // Extensions ignore case, unlike patterns. "/js" has no dot, the name in "/.js" begins with
    // its only dot, and the dot in "/a.js/b" belongs to a folder, so none of them has an
    // extension.
    const Case cases[] = {
        {by_path, "/app/a.css", true},     {by_path, "/other/a.js", false},
        {by_extension, "/x/m.WASM", true}, {by_extension, "/m.json", false},
        {by_extension, "/js", false},      {by_extension, "/.js", false},
        {by_extension, "/a.js/b", false},  {by_both, "/app/x.js", true},
        {by_both, "/app/x.css", false},    {by_both, "/x.js", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(header_rule_matches(c.rule, c.path), c.matches);
    }
}

// Writes the fields in stored order with their names as spelled, so a comparison also catches a
// changed order or letter case.
std::string fields_of(const Response& response) {
    std::string text;
    for (const LastingField& field : response.lasting_fields) {
        text += std::string(field.name) + ": " + std::string(field.value) + "\n";
    }
    return text;
}

TEST(HeaderRule, FieldsOfEveryMatchingRuleOnAnswersThatDeliver) {
    const std::vector<HeaderRule> rules = {
        {"/**", {}, {{"Cache-Control", "no-cache"}, {"X-Frame-Options", "DENY"}}},
        {"/assets/**", {}, {{"cache-control", "max-age=31536000, immutable"}}},
        {std::nullopt, {"wasm"}, {{"Cross-Origin-Resource-Policy", "same-origin"}}},
    };
    struct Case {
        std::uint16_t status;
        std::string_view path;
        std::string expected;
    };
    // For "/assets/m.wasm" all three rules match. The second removes "Cache-Control" and appends
    // its own "cache-control", which therefore comes after "X-Frame-Options", and the third adds
    // its field last.
    const Case cases[] = {
        {200, "/index.html", "Cache-Control: no-cache\nX-Frame-Options: DENY\n"},
        // The later rule's field replaces the earlier one of the same name.
        {206, "/assets/a.css",
         "X-Frame-Options: DENY\ncache-control: max-age=31536000, immutable\n"},
        {304, "/assets/m.wasm",
         "X-Frame-Options: DENY\ncache-control: max-age=31536000, immutable\n"
         "Cross-Origin-Resource-Policy: same-origin\n"},
        {404, "/index.html", ""},
        {403, "/index.html", ""},
        {301, "/assets", ""},
        {412, "/index.html", ""},
        {416, "/index.html", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.path));
        Response response;
        response.status = c.status;
        add_rule_fields(response, c.path, rules);
        EXPECT_EQ(fields_of(response), c.expected);
    }

    // A field the answer carried before is kept, even one of the same name.
    // The rules outlive the answer, which refers to their texts.
    const std::vector<HeaderRule> vary_rules = {
        {"/x", {}, {{"Vary", "origin"}, {"vary", "cookie"}}}};
    Response response;
    response.add_lasting_field("Vary", "accept-encoding");
    // Within the one rule, "vary: cookie" replaces "Vary: origin", since both came from rules.
    // Replacement does not reach back to "accept-encoding", which was there before the call.
    add_rule_fields(response, "/x", vary_rules);
    EXPECT_EQ(fields_of(response), "Vary: accept-encoding\nvary: cookie\n");
}

}  // namespace
}  // namespace orvane
