/*
 * Reads JSON text in one forward pass over a byte index and hands typed values to a caller that
 * drives it, building no document tree. Reading methods report a problem by storing it in failure_
 * and returning false, which callers pass straight up. A container is entered with open_nested,
 * walked with next_element, or with next_key followed by parse_object_colon, and left with
 * close_nested, which also gives an unplaced failure its line and column. Numbers pass through a
 * chain of small steps that settles on an unsigned, signed or floating form. ignore_value skips an
 * unwanted value using an explicit stack, and end_of_text rejects whatever follows the last value.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "text/escaping.hpp"
#include "text/utf8.hpp"

namespace orvane::json {

// A JSON number as the reader classifies it: unsigned if it fits 64 bits,
// signed if negative and fits, floating point otherwise.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    // Selects which one of the three value fields is meaningful; the other two keep their
    // defaults, so read kind before touching a value.
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
};

namespace {

// The messages of the JSON syntax.
namespace message {
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_a_string = "key must be a string";
// Reported both for a trailing surrogate that comes first and for a leading one whose second
// escape lies outside DC00 to DFFF.
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace message

// ---------------------------------------------------------------------------
// The debug form of numbers

// A double as Rust displays it (shortest round-trip digits, never an exponent)
// with a decimal point guaranteed: 1.5 -> "1.5", 1e3 -> "1000.0".
std::string float_text(double value) {
    // Takes the shortest scientific form apart into bare digits and a decimal exponent, then
    // places the point by hand. The sign is taken from the sign bit because -0.0 does not compare
    // below zero, and "-0.0" must keep its minus.
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent10 = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    // std::from_chars accepts a leading '-' but not a '+', and scientific output such as "1e+03"
    // carries one.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);
    // value = 0.DIGITS x 10^point
    long point = exponent10 + 1;
    auto count = static_cast<long>(digits.size());
    // The value is below 0.1 or has its point right before the first digit: 0.025 is "2.5e-02", so
    // the digits are "25", point is -1, and one zero goes between "0." and "25".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point < count) {
        // The point falls inside the digits: 1.5 gives digits "15" and point 1, hence "1", ".",
        // "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else {
        // A whole number: 1e3 gives digit "1" and point 4, so three zeros are added, then ".0" to
        // keep it recognisable as floating point.
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Numbers

// The {found} text of a number in "invalid type" and "invalid value" messages.
std::string found_text(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(number.unsigned_value) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(number.signed_value) + "`";
        case Number::Kind::Float: return "floating point `" + float_text(number.float_value) + "`";
    }
    return {};
}

// Powers of ten 1e0..1e308, each the correctly rounded double.
const std::array<double, 309>& powers_of_ten() {
    // Built on first use and shared afterwards; the language makes this initialisation safe
    // between threads. Each entry is parsed from its own text, since repeated multiplication by
    // ten would accumulate rounding errors. The index is the exponent, and 308 is the last one
    // whose power of ten is finite in a double.
    static const std::array<double, 309> table = [] {
        std::array<double, 309> powers{};
        for (int i = 0; i < 309; ++i) {
            std::string text = "1e" + std::to_string(i);
            std::from_chars(text.data(), text.data() + text.size(),
                            powers[static_cast<std::size_t>(i)]);
        }
        return powers;
    }();
    return table;
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool starts_number(unsigned char c) {
    return c == '-' || is_digit(c);
}

bool is_exponent_mark(unsigned char c) {
    return c == 'e' || c == 'E';
}

// Would significand * 10 + digit exceed limit?
bool overflows(std::uint64_t significand, std::uint64_t digit, std::uint64_t limit) {
    // Decided before multiplying, so the sum itself cannot wrap. For the 64-bit maximum, limit /
    // 10 is 1844674407370955161 and limit % 10 is 5: with exactly that significand a digit 5 still
    // fits and a 6 does not.
    return significand >= limit / 10 && (significand > limit / 10 || digit > limit % 10);
}

}  // namespace

// ---------------------------------------------------------------------------
// The reader

std::optional<unsigned char> Reader::skip_whitespace() {
    // Returns the first byte that is not JSON white space without consuming it, or nullopt at the
    // end of the text. Callers rely on the byte still being there to eat or to parse from.
    while (std::optional<unsigned char> c = peek()) {
        if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
        eat();
    }
    return std::nullopt;
}

// Turns a byte offset into a place. Lines count from 1 and the column is the number of bytes
// between the line's start and index, so it is 1-based for the byte just before index and 0 right
// after a newline. Columns count bytes, so a multi-byte character adds more than one. The scan
// from the start runs on failures, not during normal reading.
ParseError Reader::error_at(std::string_view message, std::size_t index) const {
    std::string_view before = text_.substr(0, index);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i) {
        if (before[i] == '\n') ++line;
    }
    return ParseError{std::string(message), line, index - line_start};
}

ParseError Reader::error_peek(std::string_view message) const {
    // Places the problem on the peeked byte as if it had been consumed; at the end of the text
    // there is no such byte, so the offset is capped at the length.
    return error_at(message, std::min(text_.size(), index_ + 1));
}

// Stores the failure and returns false so that a caller can write "return fail(...)". A later call
// replaces an earlier failure, so code that goes on after a failure has to avoid calling it again.
bool Reader::fail(ParseError error) {
    failure_ = std::move(error);
    return false;
}

bool Reader::fail_here(std::string_view message) {
    return fail(error_here(message));
}

bool Reader::fail_custom(std::string message) {
    return fail(ParseError{std::move(message), 0, 0});
}

// Gives a problem found by the mapper its place: where reading is now.
void Reader::fix_position() {
    // A failure that already has a line keeps it, so a syntax error deep inside is not moved as
    // the enclosing containers close one after another.
    if (failure_.line == 0) {
        std::string text = std::move(failure_.message);
        failure_ = error_here(text);
    }
}

// Skips white space and peeks at the first byte of a value; the end of the text here is already
// recorded as a failure, so callers just return false on nullopt.
std::optional<unsigned char> Reader::peek_value() {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) fail_peek(message::eof_value);
    return c;
}

// The depth limit (as in serde_json) keeps the recursion of read_any and of
// the mapper's record readers bounded.
bool Reader::open_nested() {
    // Counts down before testing, so a budget of N admits N - 1 open levels. The bracket is eaten
    // after the test, which puts the limit error on the bracket itself.
    if (--remaining_depth_ == 0) return fail_peek(message::recursion_limit);
    eat();
    return true;
}

bool Reader::close_nested(bool read_ok, bool is_array) {
    leave_nested();
    // The closing bracket is looked for even after a failure inside, which
    // moves the place where the mapper's own problem (fail_custom) is reported.
    std::optional<ParseError> end_problem = end_nested(is_array);
    if (!read_ok) {
        // The problem inside comes first, so whatever end_nested found is dropped here.
        fix_position();
        return false;
    }
    if (end_problem) return fail(std::move(*end_problem));
    return true;
}

// To be called after the outermost value: white space may follow it, anything else is an error.
bool Reader::end_of_text() {
    if (skip_whitespace()) return fail_peek(message::trailing_characters);
    return true;
}

// The value at the peeked byte is not of the expected kind: reads it far
// enough to name it, then reports "invalid type: {found}, expected ...".
bool Reader::invalid_type_at_peek(std::string_view expecting) {
    // Returns false on every path. A scalar is read to its end first, so a malformed one reports
    // its own syntax error instead of a type error, and the place falls after the scalar. For '['
    // and '{' nothing is consumed and the contents are not looked at.
    std::string found;
    unsigned char c = peek_or_null();
    switch (c) {
        case 'n':
        case 't':
        case 'f':
            if (!parse_keyword(c)) return false;
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '"': {
            eat();
            std::string text;
            if (!parse_string(&text)) return false;
            found = found_string(text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (!starts_number(c)) return fail_peek(message::expected_value);
            Number number;
            if (!parse_number_at(c, number)) return false;
            found = found_text(number);
            break;
        }
    }
    std::string text = "invalid type: " + found + ", expected ";
    text += expecting;
    return fail_here(text);
}

// Each byte is consumed before it is compared, so the error points at the byte that differs. What
// follows the word is not examined: in "nullx" the 'x' is left for the caller to reject.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        std::optional<unsigned char> c = next();
        if (!c) return fail_here(message::eof_value);
        if (*c != static_cast<unsigned char>(expected)) return fail_here(message::expected_ident);
    }
    return true;
}

// null, true or false, from the peeked first byte.
bool Reader::parse_keyword(unsigned char first) {
    // Any first byte other than 'n' or 't' is taken for the start of "false", so callers must have
    // checked for one of the three.
    eat();
    return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

// --- numbers ---

// The number whose first byte, '-' or a digit, is peeked at.
bool Reader::parse_number_at(unsigned char first, Number& out) {
    const bool positive = first != '-';
    // The minus sign is eaten here and travels on as a flag; the steps below work on an unsigned
    // significand and apply the sign last.
    if (!positive) eat();
    return parse_integer(positive, out);
}

// Expects the sign to be consumed already. Digits are gathered into 64 bits for as long as they
// fit, then the byte after them decides how the number goes on.
bool Reader::parse_integer(bool positive, Number& out) {
    std::optional<unsigned char> first = next();
    if (!first) return fail_here(message::eof_value);
    if (*first == '0') {
        // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails at the '1'.
        if (is_digit(peek_or_null())) return fail_peek(message::invalid_number);
        return parse_number(positive, 0, out);
    }
    if (!is_digit(*first)) return fail_here(message::invalid_number);
    std::uint64_t significand = *first - '0';
    for (;;) {
        unsigned char c = peek_or_null();
        if (!is_digit(c)) return parse_number(positive, significand, out);
        std::uint64_t digit = c - '0';
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
            // Above 18446744073709551615: read on as a floating-point number.
            out.kind = Number::Kind::Float;
            // The digit that did not fit is still unread, so parse_long_integer counts it.
            // 18446744073709551616 goes on with significand 1844674407370955161 and ends with
            // exponent 1.
            return parse_long_integer(positive, significand, out.float_value);
        }
        eat();
        significand = significand * 10 + digit;
    }
}

// Picks the final form once the integer digits are read: a point or exponent mark makes the number
// floating even when its value is whole, so 1.0 and 1e0 are not integers to read_unsigned.
bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
    unsigned char c = peek_or_null();
    if (c == '.' || is_exponent_mark(c)) {
        out.kind = Number::Kind::Float;
        return c == '.' ? parse_decimal(positive, significand, 0, out.float_value)
                        : parse_exponent(positive, significand, 0, out.float_value);
    }
    if (positive) {
        out.kind = Number::Kind::Unsigned;
        out.unsigned_value = significand;
        return true;
    }
    // Negation is done in unsigned arithmetic, where it cannot overflow, and the sign of the
    // result tells whether it fits. 9223372036854775808 becomes the lowest signed value and stays
    // signed; 9223372036854775809 wraps to a positive number and is made floating, and so is 0.
    auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    if (negated >= 0) {
        // Below the signed range, or -0: a floating-point number.
        out.kind = Number::Kind::Float;
        out.float_value = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::Signed;
        out.signed_value = negated;
    }
    return true;
}

bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    // Each further integer digit is dropped but raises the exponent by one, which keeps the
    // magnitude right while the significand stays within 64 bits.
    std::int64_t exponent = 0;
    while (is_digit(peek_or_null())) {
        eat();
        ++exponent;
    }
    if (peek_or_null() == '.') return parse_decimal(positive, significand, exponent, out);
    return parse_exponent_or_end(positive, significand, exponent, out);
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent,
                           double& out) {
    // Eats the point, then appends fraction digits to the significand and lowers the exponent once
    // for each. 2.50 arrives with significand 2 and leaves with 250 and exponent -2.
    eat();
    std::int64_t fraction_exponent = 0;
    for (unsigned char c = peek_or_null(); is_digit(c); c = peek_or_null()) {
        std::uint64_t digit = c - '0';
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
            // Unlike surplus integer digits, surplus fraction digits leave the exponent alone,
            // since dropping them does not shift the point.
            return parse_decimal_overflow(positive, significand, exponent + fraction_exponent, out);
        }
        eat();
        significand = significand * 10 + digit;
        --fraction_exponent;
    }
    // No digit followed the point. "1." at the end of the text is reported as an early end, "1.x"
    // as an invalid number.
    if (fraction_exponent == 0) {
        return fail_peek(peek() ? message::invalid_number : message::eof_value);
    }
    return parse_exponent_or_end(positive, significand, exponent + fraction_exponent, out);
}

bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int64_t exponent,
                                    double& out) {
    // Digits beyond 64 bits of significand no longer change the value.
    while (is_digit(peek_or_null())) eat();
    return parse_exponent_or_end(positive, significand, exponent, out);
}

// After the digits of a floating-point number: its exponent when one follows.
bool Reader::parse_exponent_or_end(bool positive, std::uint64_t significand, std::int64_t exponent,
                                   double& out) {
    if (is_exponent_mark(peek_or_null()))
        return parse_exponent(positive, significand, exponent, out);
    return float_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting,
                            double& out) {
    // Eats the mark and an optional sign, then needs at least one digit. starting is the exponent
    // already owed to the digits: 1.5e3 arrives with significand 15 and starting -1, ends with
    // total 2, and gives 15 x 100.
    eat();
    bool positive_exponent = true;
    unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') {
        eat();
        positive_exponent = sign == '+';
    }
    std::optional<unsigned char> first = next();
    if (!first) return fail_here(message::eof_value);
    if (!is_digit(*first)) return fail_here(message::invalid_number);
    std::int64_t exponent = *first - '0';
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    for (unsigned char c = peek_or_null(); is_digit(c); c = peek_or_null()) {
        eat();
        std::int64_t digit = c - '0';
        // The same test as overflows, in signed arithmetic against the 32-bit maximum. The digit
        // is already eaten, so an out-of-range error points at it.
        if (exponent >= limit / 10 && (exponent > limit / 10 || digit > limit % 10)) {
            return parse_exponent_overflow(positive, significand == 0, positive_exponent, out);
        }
        exponent = exponent * 10 + digit;
    }
    std::int64_t total = positive_exponent ? starting + exponent : starting - exponent;
    // starting can push the sum past the 32-bit range, so it is held to the ends; values that far
    // out are already infinite or zero as doubles unless the significand is zero.
    total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), limit);
    return float_from_parts(positive, significand, total, out);
}

bool Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent,
                                     double& out) {
    // An exponent too long to hold still has a clear outcome. A nonzero significand with a
    // positive exponent is out of range; a zero significand, or a negative exponent, gives zero
    // with its sign, once the remaining digits are consumed.
    if (!zero_significand && positive_exponent) return fail_here(message::number_out_of_range);
    while (is_digit(peek_or_null())) eat();
    out = positive ? 0.0 : -0.0;
    return true;
}

// significand x 10^exponent, by one multiplication or division with an exact
// power of ten (the same arithmetic as serde_json's default, so that the
// {found} text of a floating-point value matches it).
bool Reader::float_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent,
                              double& out) {
    const std::array<double, 309>& powers = powers_of_ten();
    double value = static_cast<double>(significand);
    for (;;) {
        // The magnitude is formed in unsigned arithmetic so that negating the exponent cannot
        // overflow.
        std::uint64_t magnitude = exponent < 0
                                      ? std::uint64_t{0} - static_cast<std::uint64_t>(exponent)
                                      : static_cast<std::uint64_t>(exponent);
        if (magnitude < powers.size()) {
            if (exponent >= 0) {
                value *= powers[magnitude];
                // An exponent inside the table can still overflow together with the significand:
                // 10e308 fails here, while 1e309 fails below because its exponent is past the
                // table.
                if (std::isinf(value)) return fail_here(message::number_out_of_range);
            } else {
                value /= powers[magnitude];
            }
            break;
        }
        // Zero stays zero for any exponent, so 0e400 is accepted. This also stops the loop once
        // repeated division has underflowed, which takes at most two rounds for a 64-bit
        // significand.
        if (value == 0.0) break;
        if (exponent >= 0) return fail_here(message::number_out_of_range);
        // Below 1e-308 the division goes in steps. 5e-320 is divided by 1e308, leaving exponent
        // -12, and then by 1e12.
        value /= 1e308;
        exponent += 308;
    }
    out = positive ? value : -value;
    return true;
}

// --- strings ---

bool is_string_special(unsigned char c) {
    // These bytes end a plain run. Taking an unsigned char matters: bytes from 0x80 up, as in
    // UTF-8 sequences, do not count as control characters and pass through unchanged.
    return c == '"' || c == '\\' || c < 0x20;
}

// With kept null the text is checked, not kept, the way serde_json skips a
// string: a control character is then placed before itself rather than
// after, and a \u escape need not pair its surrogates.
bool Reader::parse_string(std::string* kept) {
    for (;;) {
        // The opening quote must be consumed already. Plain bytes are copied a run at a time and
        // appended to kept, so a caller that reuses a string has to clear it first; after a
        // failure kept may hold part of the text.
        std::size_t start = index_;
        while (index_ < text_.size() &&
               !is_string_special(static_cast<unsigned char>(text_[index_]))) {
            ++index_;
        }
        if (kept) kept->append(text_.substr(start, index_ - start));
        if (index_ == text_.size()) return fail_here(message::eof_string);
        char c = text_[index_];
        if (c != '"' && c != '\\') {
            if (kept) ++index_;
            return fail_here(message::control_character);
        }
        ++index_;
        if (c == '"') return true;
        if (!parse_escape(kept)) return false;
    }
}

bool Reader::parse_escape(std::string* kept) {
    std::optional<unsigned char> c = next();
    if (!c) return fail_here(message::eof_string);
    char decoded = 0;
    switch (*c) {
        case '"':
        case '\\':
        case '/': decoded = static_cast<char>(*c); break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
            if (kept) return parse_unicode_escape(*kept);
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default: return fail_here(message::invalid_escape);
    }
    if (kept) kept->push_back(decoded);
    return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    // Too few bytes remain for four digits, so the index moves to the end and the error is placed
    // there. The subtraction relies on index_ not being past the text.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return fail_here(message::eof_string);
    }
    int value = 0;
    bool valid = true;
    for (std::size_t k = 0; k < 4; ++k) {
        int digit = hex_value(text_[index_ + k]);
        // All four bytes are consumed before a bad digit is reported, so the error stands after
        // the whole group. With a bad digit value is meaningless, and it is not stored.
        valid = valid && digit >= 0;
        value = value * 16 + digit;
    }
    index_ += 4;
    if (!valid) return fail_here(message::invalid_escape);
    out = static_cast<std::uint16_t>(value);
    return true;
}

// \uXXXX, where a UTF-16 leading surrogate must be followed by \u and a
// trailing one.
bool Reader::parse_unicode_escape(std::string& out) {
    std::uint16_t first = 0;
    if (!decode_hex_escape(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(message::lone_leading_surrogate);
    if (first < 0xD800 || first > 0xDBFF) {
        append_code_point(out, first);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        std::optional<unsigned char> c = peek();
        if (!c) return fail_here(message::eof_string);
        // Eaten before the comparison, so the error is placed after the byte that should have been
        // the backslash or the 'u'.
        eat();
        if (*c != expected) return fail_here(message::unexpected_end_of_hex_escape);
    }
    std::uint16_t second = 0;
    if (!decode_hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_here(message::lone_leading_surrogate);
    // Each half carries ten bits. D83D and DE00 give 3D and 200; 3D shifted by ten is F400, joined
    // with 200 it is F600, and adding 10000 gives 1F600.
    append_code_point(out,
                      ((char32_t{first} - 0xD800) << 10 | (char32_t{second} - 0xDC00)) + 0x10000);
    return true;
}

// --- skipped values ---

// Skips one well-formed value of any depth without recursion: the open
// arrays and objects are kept on a stack of their opening brackets.
bool Reader::ignore_value() {
    std::string open;
    // The container holding the value now being read. It is kept apart from open, which holds the
    // ones further out, so open is empty while the outermost container's elements are read. The
    // depth budget is not touched here.
    std::optional<char> enclosing;
    for (;;) {
        std::optional<unsigned char> c = peek_value();
        if (!c) return false;
        std::optional<char> opened;
        switch (*c) {
            case 'n':
            case 't':
            case 'f':
                if (!parse_keyword(*c)) return false;
                break;
            case '"':
                eat();
                if (!parse_string(nullptr)) return false;
                break;
            case '[':
            case '{':
                // The current container becomes an outer one before the new bracket takes its
                // place.
                if (enclosing) open.push_back(*enclosing);
                enclosing.reset();
                eat();
                opened = static_cast<char>(*c);
                break;
            default:
                if (!starts_number(*c)) return fail_peek(message::expected_value);
                if (!ignore_number()) return false;
                break;
        }

        // A comma is acceptable after a finished value but not right after an opening bracket.
        // frame is the container whose next byte is about to be judged.
        bool accept_comma = false;
        char frame = 0;
        if (opened) {
            frame = *opened;
        } else if (enclosing) {
            accept_comma = true;
            frame = *enclosing;
            enclosing.reset();
        } else if (!open.empty()) {
            accept_comma = true;
            frame = open.back();
            open.pop_back();
        } else {
            // A scalar with no container around it was the whole value.
            return true;
        }

        for (;;) {
            std::optional<unsigned char> d = skip_whitespace();
            if (!d) return fail_peek(frame == '[' ? message::eof_list : message::eof_object);
            if (*d == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (*d == ']' && frame == '[') || (*d == '}' && frame == '{');
            if (!closes) {
                // Right after an opening bracket any byte but the closing one must begin the first
                // element or key, which the code below and the next round check.
                if (!accept_comma) break;
                return fail_peek(frame == '[' ? message::expected_list_comma_or_end
                                              : message::expected_object_comma_or_end);
            }
            eat();
            // Closing a container completes a value in the one outside it, so the loop goes on
            // with that one. In [1,{"a":2}] the '}' pops '[' back from open, then ']' finds open
            // empty and ends the skip.
            if (open.empty()) return true;
            frame = open.back();
            open.pop_back();
            accept_comma = true;
        }

        // An object needs a key and colon before its next value. A comma followed by '}' fails
        // here as a key that is not a string; in an array, a comma followed by ']' fails in the
        // next round as an expected value.
        if (frame == '{') {
            std::optional<unsigned char> k = skip_whitespace();
            if (!k) return fail_peek(message::eof_object);
            if (*k != '"') return fail_peek(message::key_must_be_a_string);
            eat();
            if (!parse_string(nullptr) || !parse_object_colon()) return false;
        }
        enclosing = frame;
    }
}

// A skipped number is checked for its form only, as serde_json skips one: no
// value is made, so none is out of range, and the text ending inside the
// number is an invalid number rather than an end of text.
bool Reader::ignore_number() {
    // Follows the number grammar without keeping digits, so 1e999 is skipped here although
    // parse_number_at would refuse it as out of range.
    if (peek_or_null() == '-') eat();
    unsigned char c = next_or_null();
    if (c == '0') {
        if (is_digit(peek_or_null())) return fail_peek(message::invalid_number);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek_or_null())) eat();
    } else {
        return fail_here(message::invalid_number);
    }
    unsigned char after = peek_or_null();
    if (after == '.') return ignore_decimal();
    if (is_exponent_mark(after)) return ignore_exponent();
    return true;
}

bool Reader::ignore_decimal() {
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
        eat();
        any_digit = true;
    }
    // At least one digit must follow the point, as in parse_decimal, though the end of the text
    // gets the same message as a wrong byte here.
    if (!any_digit) return fail_peek(message::invalid_number);
    if (is_exponent_mark(peek_or_null())) return ignore_exponent();
    return true;
}

bool Reader::ignore_exponent() {
    eat();
    unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    if (!is_digit(next_or_null())) return fail_here(message::invalid_number);
    while (is_digit(peek_or_null())) eat();
    return true;
}

// --- arrays and objects ---

// Moves past what separates the next element or member of an array or object
// from the one before; ended is true at the closing bracket, else start is
// the next one's first byte, peeked at.
bool Reader::next_in_nested(char closing, bool& first, bool& ended, unsigned char& start) {
    const bool array = closing == ']';
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(array ? message::eof_list : message::eof_object);
    // The closing bracket is left unread for end_nested to consume, and start is not set in that
    // case.
    ended = *c == closing;
    if (ended) return true;
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (first) {
        // The first element needs no comma before it. A stray comma in its place, as in "[,1]", is
        // passed on as start and refused by whatever reads the value or key.
        first = false;
    } else {
        return fail_peek(array ? message::expected_list_comma_or_end
                               : message::expected_object_comma_or_end);
    }
    if (!c) return fail_peek(message::eof_value);
    // A comma must be followed by another element, so "[1,]" is reported at the bracket.
    if (*c == closing) return fail_peek(message::trailing_comma);
    start = *c;
    return true;
}

// Moves to the next element of an array; present is false at the closing ']'.
bool Reader::next_element(bool& first, bool& present) {
    // The caller starts with first set to true and passes the same variable each time;
    // next_in_nested clears it at the first element. After present comes back true, the caller has
    // to read one value before calling again.
    bool ended = false;
    unsigned char start = 0;
    if (!next_in_nested(']', first, ended, start)) return false;
    present = !ended;
    return true;
}

// Reads the next key of an object; ended is true at the closing '}'.
bool Reader::next_key(bool& first, std::string& key, bool& ended) {
    // Leaves the colon unread, so parse_object_colon must come before the member's value. Keys are
    // returned as they stand in the text, and repeated ones are not detected here.
    unsigned char start = 0;
    if (!next_in_nested('}', first, ended, start)) return false;
    if (ended) return true;
    if (start != '"') return fail_peek(message::key_must_be_a_string);
    eat();
    key.clear();
    return parse_string(&key);
}

bool Reader::parse_object_colon() {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_object);
    if (*c != ':') return fail_peek(message::expected_colon);
    eat();
    return true;
}

// After the last element or member: the closing bracket, or the problem that
// stands in its place. A comma is a trailing comma in an object at once, in
// an array only when the ']' follows it.
std::optional<ParseError> Reader::end_nested(bool is_array) {
    // The problem is returned, not stored in failure_, so that close_nested can let an earlier
    // failure win.
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return error_peek(is_array ? message::eof_list : message::eof_object);
    if (*c == (is_array ? ']' : '}')) {
        eat();
        return std::nullopt;
    }
    if (*c == ',') {
        if (!is_array) return error_peek(message::trailing_comma);
        eat();
        if (skip_whitespace() == ']') return error_peek(message::trailing_comma);
    }
    // Reached when reading stopped before the container's end: an array with more elements than
    // its reader took is reported as trailing characters.
    return error_peek(message::trailing_characters);
}

// --- values ---

bool Reader::read_bool(bool& out) {
    std::optional<unsigned char> c = peek_value();
    if (!c) return false;
    if (*c != 't' && *c != 'f') return invalid_type_at_peek("a boolean");
    // Set from the first letter before the rest of the word is checked, so on failure out may
    // already have changed.
    out = *c == 't';
    return parse_keyword(*c);
}

// Accepts whole numbers from 0 to max and writes out only then. With max 255, 300 and -1 are
// invalid values, while 1.0 is an invalid type because of how it is written; -0 is also an invalid
// type, since it is classified as floating point.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view kind) {
    std::optional<unsigned char> c = peek_value();
    if (!c) return false;
    if (!starts_number(*c)) return invalid_type_at_peek(kind);
    Number number;
    if (!parse_number_at(*c, number)) return false;
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.unsigned_value <= max) {
                out = number.unsigned_value;
                return true;
            }
            break;
        case Number::Kind::Signed: break;
        case Number::Kind::Float:
            return fail_here("invalid type: " + found_text(number) + ", expected " +
                             std::string(kind));
    }
    return fail_here("invalid value: " + found_text(number) + ", expected " + std::string(kind));
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
    std::optional<unsigned char> c = peek_value();
    if (!c) return false;
    if (*c != '"') return invalid_type_at_peek(expecting);
    eat();
    // parse_string appends, so text left from an earlier use would otherwise stay in front.
    out.clear();
    return parse_string(&out);
}

// Reads any JSON value whole (depth-limited); with keep_strings, the string
// elements of an array are kept.
bool Reader::read_any(AnyValue& out, bool keep_strings) {
    std::optional<unsigned char> c = peek_value();
    if (!c) return false;
    switch (*c) {
        case 'n': out.kind = AnyValue::Kind::Null; return parse_keyword(*c);
        case 't':
        case 'f': out.kind = AnyValue::Kind::Boolean; return parse_keyword(*c);
        case '"':
            eat();
            out.kind = AnyValue::Kind::String;
            return parse_string(&out.text);
        case '[': {
            if (!open_nested()) return false;
            out.kind = AnyValue::Kind::Array;
            // Failures leave the loop instead of returning, because close_nested has to run on
            // both outcomes.
            bool ok = true;
            bool first = true;
            for (;;) {
                bool present = false;
                if (!next_element(first, present)) {
                    ok = false;
                    break;
                }
                if (!present) break;
                AnyValue element;
                // Nested values are read with keeping turned off, so strings of inner arrays are
                // checked and then dropped; just the outermost array fills out.strings, in order.
                if (!read_any(element, false)) {
                    ok = false;
                    break;
                }
                if (element.kind != AnyValue::Kind::String) {
                    // One element of another kind is enough to clear the flag, and the strings
                    // around it are still kept, so a caller that needs a pure list must test
                    // all_strings and not the size of strings.
                    out.all_strings = false;
                } else if (keep_strings) {
                    out.strings.push_back(std::move(element.text));
                }
            }
            return close_nested(ok, true);
        }
        case '{': {
            if (!open_nested()) return false;
            out.kind = AnyValue::Kind::Object;
            bool ok = true;
            bool first = true;
            std::string key;
            for (;;) {
                bool ended = false;
                if (!next_key(first, key, ended)) {
                    ok = false;
                    break;
                }
                if (ended) break;
                // Members are read for their syntax and then discarded; the result records just
                // that the value was an object.
                AnyValue member;
                if (!parse_object_colon() || !read_any(member, false)) {
                    ok = false;
                    break;
                }
            }
            return close_nested(ok, false);
        }
        default: {
            out.kind = AnyValue::Kind::Number;
            if (!starts_number(*c)) return fail_peek(message::expected_value);
            // The value is dropped but still computed, so a number out of range fails here, unlike
            // in ignore_value.
            Number ignored;
            return parse_number_at(*c, ignored);
        }
    }
}

// The externally tagged form of a unit variant, as serde_json reads it: after
// the one key's null value only the closing brace may follow.
bool Reader::read_unit_variant(std::string_view expecting,
                               const std::function<bool(const std::string&)>& accept) {
    // Takes either "NAME" or {"NAME": null}, with the same name check for both. accept runs before
    // the null is read, so in the object form its effects are in place even if the rest fails.
    // When it returns false it is expected to have recorded a failure, as the other reading steps
    // do.
    auto read_name = [&] {
        std::string text;
        return read_string(text, expecting) && accept(text);
    };

    std::optional<unsigned char> c = peek_value();
    if (!c) return false;
    if (*c == '"') return read_name();
    if (*c != '{') return fail_peek(message::expected_value);
    if (!open_nested()) return false;
    if (!read_name() || !parse_object_colon()) return false;
    std::optional<unsigned char> v = peek_value();
    if (!v) return false;
    if (*v != 'n') return invalid_type_at_peek("unit");
    if (!parse_keyword(*v)) return false;
    // This form leaves its level directly instead of through close_nested, so its errors at the
    // end differ, and an unplaced failure from accept waits for an enclosing container to be given
    // its place.
    leave_nested();
    std::optional<unsigned char> end = skip_whitespace();
    if (!end) return fail_here(message::eof_object);
    if (*end != '}') return fail_here(message::expected_value);
    eat();
    return true;
}

std::string debug_form(const ParseError& error) {
    std::string out = "Error(";
    append_unicode_debug_quoted(out, error.message);
    out +=
        ", line: " + std::to_string(error.line) + ", column: " + std::to_string(error.column) + ")";
    return out;
}

// Quotes text from the input in debug form for the {found} part of a message, the counterpart of
// found_text for numbers.
std::string found_string(std::string_view text) {
    std::string out = "string ";
    append_unicode_debug_quoted(out, text);
    return out;
}

}  // namespace orvane::json
