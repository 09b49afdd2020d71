/*
 * Checks that a request, its status, byte count and time become one combined-format log line
 * ending in a newline. format_line takes the second as an argument, so whole lines can be compared
 * exactly.
 */
#include "core/access_log.hpp"

#include <gtest/gtest.h>

namespace orvane::access_log {
namespace {

// 2025-07-13T08:05:09Z
constexpr std::int64_t sample_second = 1752393909;

TEST(AccessLogLine, CombinedFormatWithEveryClientValueEscaped) {
    struct Case {
        std::string name;
        Request request;
        unsigned status;
        std::uint64_t bytes;
        std::string expected;
    };
    // Quotes, backslashes, control and non-ASCII bytes come out as \x and two capital hexadecimal
    // digits, so a client's newline turns into \x0A and cannot begin a second line. A raw request
    // line, when there is one, is printed in place of method, target and version. A missing value
    // prints as "-" and an empty one as "", which keeps the two apart.
    const Case cases[] = {
        {"plain GET",
         {"127.0.0.1", "GET", "/a.txt", 11, {}, std::nullopt, "curl/7.88.1"},
         200,
         5,
         R"(127.0.0.1 - - [13/Jul/2025:08:05:09 +0000] "GET /a.txt HTTP/1.1" 200 5 "-" "curl/7.88.1")"
         "\n"},
        {"HTTP/1.0 with a referer",
         {"::1", "GET", "/", 10, {}, "http://example.com/", std::nullopt},
         404,
         9,
         R"(::1 - - [13/Jul/2025:08:05:09 +0000] "GET / HTTP/1.0" 404 9 "http://example.com/" "-")"
         "\n"},
        {"quotes, backslashes, control and non-ASCII bytes",
         {"10.0.0.1", "GET", "/a\"b\\c", 11, {}, "x\"\n[forged]", "t\xc3\xa9st\x1b[2J"},
         206,
         100,
         R"(10.0.0.1 - - [13/Jul/2025:08:05:09 +0000] "GET /a\x22b\x5Cc HTTP/1.1" 206 100 "x\x22\x0A[forged]" "t\xC3\xA9st\x1B[2J")"
         "\n"},
        {"a request line that could not be parsed",
         {"127.0.0.1", {}, {}, 11, "BAD \"LINE\"\t", std::nullopt, std::nullopt},
         400,
         0,
         R"(127.0.0.1 - - [13/Jul/2025:08:05:09 +0000] "BAD \x22LINE\x22\x09" 400 0 "-" "-")"
         "\n"},
        {"an empty value is not a missing one",
         {"127.0.0.1", "GET", "/", 11, {}, "", ""},
         200,
         0,
         R"(127.0.0.1 - - [13/Jul/2025:08:05:09 +0000] "GET / HTTP/1.1" 200 0 "" "")"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_line(c.request, c.status, c.bytes, sample_second), c.expected);
    }
    // The time text follows the clock across a day and a year.
    EXPECT_EQ(format_line(cases[0].request, 200, 0, 1767225599).substr(14, 28),
              "[31/Dec/2025:23:59:59 +0000]");
}

}  // namespace
}  // namespace orvane::access_log
