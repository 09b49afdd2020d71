/*
 * Converts between seconds since 1970 and the date text of HTTP fields, in both directions.
 * Formatting writes every character at a fixed position, and the text for the current time is kept
 * per thread until the second changes. Parsing tries three layouts in turn, each with a fresh
 * reader over the trimmed text, so a failed attempt consumes nothing from the next. Whichever
 * layout matches in full, one shared range check decides whether the fields become seconds.
 */
#include "http/http_date.hpp"

#include <array>
#include <span>

#include "platform/platform.hpp"
#include "text/calendar.hpp"

namespace orvane {

namespace {

constexpr std::array<std::string_view, 7> short_days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

// Reads a date-time text field by field from the left; every step fails once
// the text does not go on as expected.
class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}

    // Consumes the text only on a match, which lets one_of try name after name at the same
    // position.
    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) return false;
        text_.remove_prefix(expected.size());
        return true;
    }
    // Exactly count digits.
    bool digits(std::size_t count, unsigned& out) {
        // The length check comes first, so the loop never indexes past the end. On a non-digit
        // nothing is consumed, but out may already have changed.
        if (text_.size() < count) return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (text_[i] < '0' || text_[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(text_[i] - '0');
        }
        text_.remove_prefix(count);
        return true;
    }
    bool one_of(std::span<const std::string_view> names, unsigned& index) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (literal(names[i])) {
                index = static_cast<unsigned>(i);
                return true;
            }
        }
        return false;
    }
    bool time_of_day(unsigned& hour, unsigned& minute, unsigned& second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
               digits(2, second);
    }
    bool done() const { return text_.empty(); }

private:
    std::string_view text_;
};

// The month is tested before days_in_month is called, so that call only sees 1 to 12.
std::optional<std::int64_t> seconds_of(std::int64_t year, unsigned month, unsigned day,
                                       unsigned hour, unsigned minute, unsigned second) {
    // A leap second (60) is read as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    // For 1994-11-06 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

void format_http_date(std::int64_t seconds, char (&out)[29]) {
    CivilTime t = civil_from_seconds(seconds);
    // Writes two digits with a leading zero: 7 becomes "07".
    auto two = [&](int at, unsigned value) {
        out[at] = static_cast<char>('0' + value / 10 % 10);
        out[at + 1] = static_cast<char>('0' + value % 10);
    };
    auto year = static_cast<unsigned>(t.year);
    for (int i = 0; i < 3; ++i) out[i] = short_days[t.weekday][static_cast<unsigned>(i)];
    out[3] = ',';
    out[4] = ' ';
    two(5, t.day);
    out[7] = ' ';
    for (int i = 0; i < 3; ++i)
        out[8 + i] = month_abbreviations[t.month - 1][static_cast<unsigned>(i)];
    out[11] = ' ';
    // The year goes out as two pairs: 1994 gives 19, then 94.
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

// The view points into this thread's buffer, which a later call on the same thread may overwrite.
std::string_view http_date_now() {
    // No time from 1970 on equals -1, so the first call renders the text.
    thread_local std::int64_t rendered_second = -1;
    thread_local char text[29];
    std::int64_t now = platform::wall_clock_seconds();
    // Testing for inequality also renders again when the clock is set back.
    if (now != rendered_second) {
        format_http_date(now, text);
        rendered_second = now;
    }
    return {text, sizeof text};
}

std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The weekday must be a known name, but its value is not compared with the date.
    unsigned weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;

    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    DateReader fixdate(text);
    // A long name such as "Sunday" passes one_of as "Sun" and then fails at ", ", which leaves it
    // to the next layout.
    if (fixdate.one_of(short_days, weekday) && fixdate.literal(", ") && fixdate.digits(2, day) &&
        fixdate.literal(" ") && fixdate.one_of(month_abbreviations, month) &&
        fixdate.literal(" ") && fixdate.digits(4, year) && fixdate.literal(" ") &&
        fixdate.time_of_day(hour, minute, second) && fixdate.literal(" GMT") && fixdate.done()) {
        return seconds_of(year, month + 1, day, hour, minute, second);
    }

    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    DateReader rfc850(text);
    if (rfc850.one_of(long_days, weekday) && rfc850.literal(", ") && rfc850.digits(2, day) &&
        rfc850.literal("-") && rfc850.one_of(month_abbreviations, month) && rfc850.literal("-") &&
        rfc850.digits(2, year) && rfc850.literal(" ") && rfc850.time_of_day(hour, minute, second) &&
        rfc850.literal(" GMT") && rfc850.done()) {
        // The latest year with these two digits that is not more than 50
        // years in the future.
        const std::int64_t this_year = civil_from_seconds(now).year;
        // Starts in the current century: in 2025, 94 gives 2094, past 2075, and drops to 1994. The
        // second loop matters late in a century: in 2060, 05 gives 2005 and rises to 2105.
        std::int64_t full_year = floor_div(this_year, 100) * 100 + year;
        while (full_year > this_year + 50) full_year -= 100;
        while (full_year + 100 <= this_year + 50) full_year += 100;
        return seconds_of(full_year, month + 1, day, hour, minute, second);
    }

    // asctime: Sun Nov  6 08:49:37 1994 (the day padded with a space)
    DateReader asctime(text);
    if (asctime.one_of(short_days, weekday) && asctime.literal(" ") &&
        asctime.one_of(month_abbreviations, month) && asctime.literal(" ")) {
        bool day_read = false;
        // The separator is already consumed, so another space here means a padded one-digit day.
        if (asctime.literal(" ")) {
            day_read = asctime.digits(1, day);
        } else {
            day_read = asctime.digits(2, day);
        }
        if (day_read && asctime.literal(" ") && asctime.time_of_day(hour, minute, second) &&
            asctime.literal(" ") && asctime.digits(4, year) && asctime.done()) {
            return seconds_of(year, month + 1, day, hour, minute, second);
        }
    }
    return std::nullopt;
}

}  // namespace orvane
