/*
 * Converts between Unix seconds and HTTP date text, and checks both directions against fixed
 * pairs. Formatting fills a 29-character array; parsing gives an optional that is empty for text
 * it refuses. The parser is also handed the current time, a constant here, so the century expected
 * for a two-digit year does not shift as real time passes. The last test feeds formatted text back
 * to the parser.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// 2026-07-01T00:00:00Z, the "now" against which two-digit years are read.
constexpr std::int64_t now = 1782864000;

// The array has room for exactly the 29 characters and no terminator, so the text is compared
// through a view of explicit length.
TEST(HttpDate, FormatsImfFixdate) {
    char text[29];
    format_http_date(784111777, text);
    EXPECT_EQ(std::string_view(text, 29), "Sun, 06 Nov 1994 08:49:37 GMT");
    format_http_date(0, text);
    EXPECT_EQ(std::string_view(text, 29), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesEverythingElse) {
    // A weekday must be spelled right, capital included, but need not fit the date: 16 Nov 1994
    // was a Wednesday, yet "Sun Nov 16" reads as ten days after the 6th.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {" \tSun, 06 Nov 1994 08:49:37 GMT ", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        // RFC 850 years: the latest not more than 50 years after 2026
        {"Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},  // 2076
        {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},    // 1977
        // not dates
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_http_date(text, now), expected);
    }
}

TEST(HttpDate, WhatIsFormattedReadsBack) {
    // 951782400 is the start of 29 Feb 2000 and 4102444799 the last second of 2099.
    for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{4102444799},
                                 std::int64_t{1782864000 + 12345}}) {
        SCOPED_TRACE(seconds);
        char text[29];
        format_http_date(seconds, text);
        EXPECT_EQ(parse_http_date(std::string_view(text, 29), now), seconds);
    }
}

}  // namespace
}  // namespace orvane
