// The date field value in IMF-fixdate form ("Sun, 13 Jul 2025 10:00:00 GMT"),
// rendered again at most once a second per thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

std::string_view http_date_now();
// The IMF-fixdate text of a time in seconds since 1970 (29 characters).
void format_http_date(std::int64_t seconds, char (&out)[29]);

}  // namespace orvane
