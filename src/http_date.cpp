/*
 * Renders a time as a 29-character HTTP date, and keeps the latest one per thread so that calls
 * within the same second reuse the text.
 */
#include "http_date.hpp"

#include "calendar.hpp"
#include "platform.hpp"

namespace orvane {

void format_http_date(std::int64_t seconds, char (&out)[29]) {
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    CivilTime t = civil_from_seconds(seconds);
    auto two = [&](int at, unsigned value) {
        out[at] = static_cast<char>('0' + value / 10 % 10);
        out[at + 1] = static_cast<char>('0' + value % 10);
    };
    auto year = static_cast<unsigned>(t.year);
    // Weekday 0 is Sunday; 3 starts at index 9, "Wed".
    for (int i = 0; i < 3; ++i) out[i] = days[t.weekday * 3 + static_cast<unsigned>(i)];
    out[3] = ',';
    out[4] = ' ';
    two(5, t.day);
    out[7] = ' ';
    for (int i = 0; i < 3; ++i) out[8 + i] = month_abbreviations[t.month - 1][static_cast<unsigned>(i)];
    out[11] = ' ';
    // 2024 goes out as 20, then 24.
    two(12, year / 100);
    two(14, year % 100);
    out[16] = ' ';
    two(17, t.hour);
    out[19] = ':';
    two(20, t.minute);
    out[22] = ':';
    two(23, t.second);
    out[25] = ' ';
    out[26] = 'G';
    out[27] = 'M';
    out[28] = 'T';
}

std::string_view http_date_now() {
    thread_local std::int64_t rendered_second = -1;
    thread_local char text[29];
    std::int64_t now = platform::wall_clock_seconds();
    if (now != rendered_second) {
        format_http_date(now, text);
        rendered_second = now;
    }
    // The length is explicit because text has no terminator; a call in a later second on this
    // thread overwrites what the view shows.
    return {text, sizeof text};
}

}  // namespace orvane
