/*
 * Starts from the whole file and overwrites only the bounds that parse, so a bad piece leaves its
 * default in place. The caller gets raw bounds and must check them against the file before
 * reading.
 */
#include "serve/range.hpp"

#include "core/logging.hpp"

namespace orvane {

namespace {

// An optional single "+" then one or more digits, no more than 2^64 - 1.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps: after 1844674407370955161 a digit 5
        // still fits, a 6 does not.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string debug_text(const ProcessedRange& range) {
    std::string out = "ProcessedRange { lower_bound: ";
    out += std::to_string(range.lower_bound);
    out += ", upper_bound: ";
    out += std::to_string(range.upper_bound);
    out += ", full_file: ";
    out += range.full_file ? "true" : "false";
    out += " }";
    return out;
}

bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

std::optional<ProcessedRange> process_range(const RequestHead& headers, std::uint64_t file_length) {
    // Only a missing field or a byte outside visible ASCII gives nothing; a readable value in
    // another unit gives a range with full_file set.
    if (!headers.range || !is_visible_ascii(*headers.range)) return std::nullopt;
    std::string_view value = *headers.range;
    ORVANE_LOG(LogLevel::Debug, log::header_target, "RANGE: ", log::escaped(value));

    const std::uint64_t last = file_length - 1;  // wraps for an empty file, on purpose
    ProcessedRange range{0, last, false};
    constexpr std::string_view unit = "bytes=";
    if (value.starts_with(unit)) {
        std::string_view rest = value.substr(unit.size());
        std::size_t dash = rest.find('-');
        if (dash != std::string_view::npos) {
            std::string_view first = rest.substr(0, dash);
            std::string_view second = rest.substr(dash + 1);
            // "0-499-600" reads as 0 to 499, but in "0-99,200-299" the piece is "99,200", which
            // does not parse, so the upper bound stays at the end.
            second = second.substr(0, second.find('-'));  // further pieces are ignored
            if (first.empty()) {
                if (auto suffix = parse_number(second)) {
                    // For 1000 bytes, "bytes=-200" gives 800 to 999; a suffix longer than the file
                    // starts at 0.
                    range.lower_bound = *suffix <= file_length ? file_length - *suffix : 0;
                }
            } else {
                if (auto lower = parse_number(first)) range.lower_bound = *lower;
                // An end past the file is cut to the last byte; an absent one, as in "bytes=500-",
                // keeps it.
                if (auto upper = parse_number(second)) range.upper_bound = std::min(*upper, last);
            }
        }
    }
    // For 1000 bytes, 0 to 999 is full, while 500 to 999 differs by 499 and is not.
    range.full_file = range.upper_bound - range.lower_bound == last;
    ORVANE_LOG(LogLevel::Debug, log::header_target, "RANGE: ", debug_text(range));
    return range;
}

}  // namespace orvane
