/*
 * Turns byte counts and Unix seconds into the text of a listing row. The append functions write
 * onto the caller's string, and the format functions call them on a fresh one. Overloads without a
 * unit argument use the process's choice, which is read from the configuration once. Dates are
 * checked against limits computed at compile time before they are split into calendar fields.
 */
#include "serve/listing_cells.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/config.hpp"
#include "text/calendar.hpp"

namespace orvane {

namespace {

struct Unit {
    std::uint64_t divisor;
    std::string_view long_text;
    std::string_view short_text;
};

// Largest divisor first: the first unit not above the size is the one used.
constexpr std::array<Unit, 6> units_table{{
    {std::uint64_t{1} << 50, " PiB", "P"},
    {std::uint64_t{1} << 40, " TiB", "T"},
    {std::uint64_t{1} << 30, " GiB", "G"},
    {std::uint64_t{1} << 20, " MiB", "M"},
    {std::uint64_t{1} << 10, " kiB", "K"},
    {1, " bytes", ""},
}};

constexpr std::int64_t earliest_year = -262143;
constexpr std::int64_t latest_year = 262142;
// First second of the earliest year and last second of the latest year shown.
// Checking these before the conversion also keeps its arithmetic far from overflow.
constexpr std::int64_t earliest_second = days_from_civil(earliest_year, 1, 1) * 86400;
constexpr std::int64_t latest_second = days_from_civil(latest_year + 1, 1, 1) * 86400 - 1;

// These checks pin both edges: one second beyond either limit falls into the neighbouring year.
static_assert(civil_from_seconds(earliest_second).year == earliest_year);
static_assert(civil_from_seconds(earliest_second - 1).year == earliest_year - 1);
static_assert(civil_from_seconds(latest_second).year == latest_year);
static_assert(civil_from_seconds(latest_second + 1).year == latest_year + 1);
// 29 February 2000 is day 11016 after the epoch, and 11016 * 86400 = 951782400.
static_assert(days_from_civil(2000, 2, 29) * 86400 == 951782400);

}  // namespace

void append_size(std::string& out, std::uint64_t size, SizeUnits units) {
    // Zero has no unit in either style; without this branch the long form would read "0 bytes".
    if (size == 0) {
        out.push_back('0');
        return;
    }
    const Unit* unit = &units_table.back();
    for (const Unit& candidate : units_table) {
        // For 1536 the first divisor that fits is 1024, giving "1.5 kiB". The choice is made
        // before rounding, so 1048575 stays in kiB.
        if (candidate.divisor <= size) {
            unit = &candidate;
            break;
        }
    }
    // Ample room: whole numbers here stay below 1024, and the largest 64-bit size gives "16384.0"
    // in PiB, so the conversions cannot run out of space.
    char digits[32];
    char* end = nullptr;
    if (size < 1024) {
        end = std::to_chars(digits, digits + sizeof digits, size).ptr;
    } else {
        // Fixed notation with precision 1 rounds the exact binary value to
        // nearest, ties to even: 1280 bytes -> 1.25 -> "1.2", 1792 -> "1.8".
        double value = static_cast<double>(size) / static_cast<double>(unit->divisor);
        end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1).ptr;
    }
    out.append(digits, end);
    out.append(units == SizeUnits::Short ? unit->short_text : unit->long_text);
}

std::string format_size(std::uint64_t size, SizeUnits units) {
    std::string out;
    append_size(out, size, units);
    return out;
}

SizeUnits process_size_units() {
    static std::once_flag chosen_flag;
    static SizeUnits chosen = SizeUnits::Long;
    // Threads that arrive during the first call wait here until the choice is stored, so the read
    // below needs no lock.
    std::call_once(chosen_flag,
                   [] { chosen = config().short_size_units ? SizeUnits::Short : SizeUnits::Long; });
    return chosen;
}

void append_size(std::string& out, std::uint64_t size) {
    append_size(out, size, process_size_units());
}

std::string format_size(std::uint64_t size) {
    return format_size(size, process_size_units());
}

void append_date(std::string& out, std::int64_t seconds) {
    if (seconds < earliest_second || seconds > latest_second) {
        out.append("(unknown)");
        return;
    }
    CivilTime civil = civil_from_seconds(seconds);
    append_two_digits(out, civil.day);
    out.push_back('-');
    // Months count from 1 and the table from 0: November, 11, is at index 10.
    out.append(month_abbreviations[civil.month - 1]);
    out.push_back('-');
    append_year(out, civil.year);
    out.push_back(' ');
    append_two_digits(out, civil.hour);
    out.push_back(':');
    append_two_digits(out, civil.minute);
}

std::string format_date(std::int64_t seconds) {
    std::string out;
    append_date(out, seconds);
    return out;
}

}  // namespace orvane
