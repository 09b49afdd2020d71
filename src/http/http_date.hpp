// HTTP dates (RFC 9110 section 5.6.7): the date field value in IMF-fixdate
// form ("Sun, 13 Jul 2025 10:00:00 GMT"), rendered again at most once a
// second per thread, and the reading of dates that clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

std::string_view http_date_now();
// The IMF-fixdate text of a time in seconds since 1970 (29 characters).
void format_http_date(std::int64_t seconds, char (&out)[29]);

// Seconds since 1970 of an HTTP-date in any of its three forms: IMF-fixdate,
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", whose two-digit
// year is the latest one not more than 50 years after now) and asctime's
// ("Sun Nov  6 08:49:37 1994"). Surrounding spaces and tabs are allowed;
// anything else, or a date that does not exist, gives nothing.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now);

}  // namespace orvane
