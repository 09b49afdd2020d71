// Conversion of seconds since 1970-01-01 00:00:00 UTC to a proleptic Gregorian
// date and time, valid over the whole signed 64-bit range of days used here
// (no leap seconds, no time zone).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

struct CivilTime {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
    unsigned hour, minute, second;
    unsigned weekday;  // 0 = Sunday
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
constexpr CivilTime civil_from_seconds(std::int64_t seconds) {
    std::int64_t days = floor_div(seconds, 86400);
    auto in_day = static_cast<unsigned>(seconds - days * 86400);
    CivilTime out{};
    out.hour = in_day / 3600;
    out.minute = in_day / 60 % 60;
    out.second = in_day % 60;
    out.weekday = static_cast<unsigned>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
    std::int64_t z = days + 719468;
    std::int64_t era = floor_div(z, 146097);
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    out.day = doy - (153 * mp + 2) / 5 + 1;
    out.month = mp < 10 ? mp + 3 : mp - 9;
    out.year = y + (out.month <= 2 ? 1 : 0);
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm), the inverse of civil_from_seconds.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    std::int64_t era = floor_div(year, 400);
    auto yoe = static_cast<unsigned>(year - era * 400);
    unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool is_leap_year(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// The English three-letter month names of dates in HTTP, listings and logs.
inline constexpr std::string_view month_abbreviations[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends value (0..99) as two digits.
inline void append_two_digits(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Appends the year with at least four digits, a minus sign before negative years.
inline void append_year(std::string& out, std::int64_t year) {
    if (year < 0) out.push_back('-');
    std::uint64_t magnitude =
        year < 0 ? static_cast<std::uint64_t>(-year) : static_cast<std::uint64_t>(year);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    auto length = static_cast<std::size_t>(end - digits);
    if (length < 4) out.append(4 - length, '0');
    out.append(digits, length);
}

// Appends the time of day as HH:MM:SS, the layout of every date-time the
// program logs.
inline void append_time_of_day(std::string& out, const CivilTime& time) {
    append_two_digits(out, time.hour);
    out.push_back(':');
    append_two_digits(out, time.minute);
    out.push_back(':');
    append_two_digits(out, time.second);
}

static_assert(civil_from_seconds(0).year == 1970 && civil_from_seconds(0).weekday == 4);
static_assert(civil_from_seconds(951782400).month == 2 && civil_from_seconds(951782400).day == 29);
static_assert(days_from_civil(1970, 1, 1) == 0 &&
              days_from_civil(2000, 2, 29) * 86400 == 951782400);
static_assert(days_from_civil(1969, 12, 31) == -1 && days_from_civil(1600, 3, 1) == -135080);
static_assert(civil_from_seconds(-1).year == 1969 && civil_from_seconds(-1).second == 59 &&
              civil_from_seconds(-1).weekday == 3);

}  // namespace orvane
