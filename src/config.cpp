/*
 * Reads a JSON configuration file into a Config and keeps the installed one for the process.
 * load_config calls read_config, which gathers the bytes and checks their UTF-8, and then
 * parse_config, where a Reader moves index_ forward through the text. Tables of FieldSpec entries
 * map keys or array places to functions that call back into the Reader, so the record kinds share
 * one object reader and one array reader. A function that fails leaves its ParseError in failure_
 * and returns false, which its callers pass outwards. install_config fills the slot that config()
 * refers to.
 */
#include "config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fatal.hpp"
#include "os_error.hpp"
#include "platform.hpp"
#include "utf8.hpp"

// The reader below is a strict JSON reader that maps the text straight onto
// the records. Its messages and their line/column positions follow the
// conventions of serde_json (with serde's derived record readers), the de-facto
// reference for such texts: a line is counted from 1 and a column is the number
// of bytes consumed on the current line when the problem is raised, either
// before the offending byte ("error") or including it ("peek error").

namespace orvane {

// read_level compares its input with these names, so they are also the accepted spellings, in any
// case. The last return covers a value outside the enumerators.
std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Off: return "OFF";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "OFF";
}

// These spellings are for output only: precision_named compares exactly and takes "millis" but not
// "Millis".
std::string_view precision_name(LogTimestampPrecision precision) {
    switch (precision) {
        case LogTimestampPrecision::Seconds: return "Seconds";
        case LogTimestampPrecision::Millis: return "Millis";
        case LogTimestampPrecision::Micros: return "Micros";
        case LogTimestampPrecision::Nanos: return "Nanos";
    }
    return "Millis";
}

namespace {

// ---------------------------------------------------------------------------
// Texts

namespace message {
// These texts reach the user inside the result of error_debug_form, with the line and column
// added.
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
// The message holds one backslash before each u; append_debug_string doubles it when the error is
// shown.
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_a_string = "key must be a string";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace message

// Expects a code point that is not a surrogate and does not test for it; parse_unicode_escape
// joins surrogate pairs first. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3
// A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // U+1F600 gives F0 9F 98 80: six bits go into each of the last three bytes and what is
        // left goes into the first.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances
// i, or nullopt (i unchanged) when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
    // Read as unsigned, because a plain char may be signed and the comparisons with 0xC2 and above
    // would then fail. The caller must pass an i below text.size().
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Leads 0x80 to 0xC1 and those above 0xF4 fall through to nullopt: they are continuation
    // bytes, starts of overlong two-byte forms, or lead beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Keeps byte(i + k) below inside the text when a sequence is cut off at the end.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, which is below 0x800. The other tests
    // drop surrogates and values past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += length;
    return cp;
}


// Characters that Rust's debug form of a string writes as \u{...}: controls,
// format characters, separators other than the plain space, private use,
// noncharacters, and the most common combining marks. (Rust consults the full
// Unicode tables; this covers what a configuration file plausibly holds.)
bool shown_as_unicode_escape(char32_t cp) {
    // Both ends belong to the range.
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range ranges[] = {
        {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x0300, 0x036F},
        {0x0483, 0x0489},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
        {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    for (const Range& range : ranges) {
        if (cp >= range.first && cp <= range.last) return true;
    }
    return false;
}

// Appends text in double quotes the way Rust's debug form of a string does:
// \" \\ \0 \t \r \n, and \u{hex} for characters that are not printable.
void append_debug_string(std::string& out, std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out.push_back('"');
    // The loop has no step of its own: decode_utf8 moves i past a good sequence, and the branch
    // for a bad byte moves it by one.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        std::optional<char32_t> decoded = decode_utf8(text, i);
        if (!decoded) {
            // Never produced by the reader (its input is valid UTF-8); kept
            // byte for byte so that nothing is lost.
            out.push_back(text[i++]);
            continue;
        }
        char32_t cp = *decoded;
        // continue here goes on with the for loop, not the switch, so a character handled by name
        // skips both the range test and the plain copy.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\0': out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (!shown_as_unicode_escape(cp)) {
            // Copies the original bytes from start to i, so the character need not be encoded
            // again.
            out.append(text.substr(start, i - start));
            continue;
        }
        // Digits are found lowest first and written back to front. Eight places hold the 32 bits
        // of a char32_t at four bits each, and the do loop gives at least one digit.
        char digits[8];
        int count = 0;
        do {
            digits[count++] = hex_digits[cp & 0xF];
            cp >>= 4;
        } while (cp != 0);
        out += "\\u{";
        while (count > 0) out.push_back(digits[--count]);
        out.push_back('}');
    }
    out.push_back('"');
}

// A double as Rust displays it (shortest round-trip digits, never an exponent)
// with a decimal point guaranteed: 1.5 -> "1.5", 1e3 -> "1000.0".
std::string float_text(double value) {
    std::string out;
    // signbit and not a comparison with zero, because -0.0 < 0 is false and the sign of "-0.0"
    // would be lost.
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) return out + "0.0";
    // The shortest form that reads back to the same double has at most 17 significant digits, so
    // sign, point and exponent fit easily.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // Relies on a finite value, since an infinity has no 'e' to split at; float_from_parts refuses
    // infinite results before they get here.
    std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent10 = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars does not accept a leading '+', which to_chars writes for exponents from zero up,
    // as in "1e+03".
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);
    // value = 0.DIGITS x 10^point
    long point = exponent10 + 1;
    auto count = static_cast<long>(digits.size());
    // 0.0015 arrives as digits "15" with exponent -3, so point is -2 and the result is "0." then
    // "00" then "15".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point < count) {
        // 12.5 has digits "125" and point 2, which splits into "12" and "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else {
        // 1500 has digits "15" and point 4, so two zeros are added before the ".0" that marks it
        // as floating point.
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Numbers

// A JSON number as the reader classifies it: unsigned if it fits 64 bits,
// signed if negative and fits, floating point otherwise.
struct Number {
    // kind tells which of the three value members was set; the other two keep their zeros and mean
    // nothing.
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
};

// The {found} text of a number in "invalid type" and "invalid value" messages.
std::string found_text(const Number& number) {
    // Reads just the member that kind selects, so 7 becomes "integer `7`" and 1e3 becomes
    // "floating point `1000.0`".
    switch (number.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(number.unsigned_value) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(number.signed_value) + "`";
        case Number::Kind::Float: return "floating point `" + float_text(number.float_value) + "`";
    }
    return {};
}

// Powers of ten 1e0..1e308, each the correctly rounded double.
const std::array<double, 309>& powers_of_ten() {
    // Filled on the first call; the language makes the set-up of a local static happen once even
    // if threads race for it.
    static const std::array<double, 309> table = [] {
        std::array<double, 309> powers{};
        for (int i = 0; i < 309; ++i) {
            // Each power is parsed from its own text, since multiplying up by ten would carry
            // rounding errors from entry to entry. 1e308 is the last one a double can hold.
            std::string text = "1e" + std::to_string(i);
            std::from_chars(text.data(), text.data() + text.size(), powers[static_cast<std::size_t>(i)]);
        }
        return powers;
    }();
    return table;
}

// False for the '\0' that peek_or_null gives at the end of the text, which is what stops the digit
// loops there.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Would significand * 10 + digit exceed limit?
bool overflows(std::uint64_t significand, std::uint64_t digit, std::uint64_t limit) {
    // Decided by division so that the test itself cannot wrap. With limit 255 and significand 25,
    // digit 5 passes and digit 6 overflows; with significand 26 any digit does.
    return significand >= limit / 10 && (significand > limit / 10 || digit > limit % 10);
}

// The -1 for other characters is what decode_hex_escape looks for.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------------------
// The reader

struct ParseError {
    // fail_custom leaves line at 0, and fix_position fills in the place once close_nested has
    // looked for the closing bracket.
    std::string message;
    std::size_t line = 0;  // 0 until a position is attached
    std::size_t column = 0;
};

// A value read whole by a tolerant setting: its kind, its text when it is a
// string, and for an array whether every element is a string (and which).
struct AnyValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;
    // Starts true, so an empty array counts as one of strings only.
    bool all_strings = true;
    // Filled only when read_any was called with keep_strings, in the order of the text.
    std::vector<std::string> strings;
};

// Declared early because the field tables hold functions taking a Reader, while Reader's own
// members take those tables.
class Reader;

// How one record field is read and what happens when it is left out.
template <class Record>
struct FieldSpec {
    // Compared byte for byte with the key in the text, so its case matters.
    std::string_view key;
    // A plain function pointer, to which the captureless lambdas in the tables convert; that lets
    // the tables be constexpr. It is called with reading placed before the value and must consume
    // that value whole.
    bool (*read)(Reader&, Record&);
    bool required_in_object;  // absent key: "missing field"
    bool default_in_array;    // left off an array: default, else "invalid length"
};

// The order of fields is the order of elements in the array form, so moving an entry changes what
// such a text means. array_expecting states the count by hand and must follow the table.
template <class Record>
struct RecordLayout {
    std::string_view expecting;        // "struct Config"
    std::string_view array_expecting;  // "struct Config with 9 elements"
    std::span<const FieldSpec<Record>> fields;
};

// Every reading function returns false on failure and leaves the problem in
// failure(). Nesting of arrays and objects read as values is limited (as in
// serde_json) to keep the stack bounded; skipped values use an explicit stack.
class Reader {
public:
    // Keeps a view, so the text must outlive the Reader.
    explicit Reader(std::string_view text) : text_(text) {}

    // Meaningful only after a reading function has returned false.
    const ParseError& failure() const { return failure_; }

    bool read_document(Config& config);

    // Field readers.
    bool read_bool(bool& out);
    // max is itself allowed, and kind is just the type name shown in messages.
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view kind);
    bool read_string(std::string& out);
    bool read_bindings(std::vector<ServerBinding>& out);
    bool read_level(LogLevel& out);
    bool read_any(AnyValue& out, bool keep_strings);
    template <class Record>
    bool read_record(Record& record, const RecordLayout<Record>& layout);
    bool fail_custom(std::string message);

private:
    std::optional<unsigned char> peek() const {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
        return std::nullopt;
    }
    // A real NUL byte looks the same as the end of the text here. Where the two need different
    // messages the code asks peek().
    unsigned char peek_or_null() const { return peek().value_or('\0'); }
    // Does not test for the end, so it may be called only after a byte has been seen at index_.
    void eat() { ++index_; }
    std::optional<unsigned char> next() {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_++]);
        return std::nullopt;
    }
    unsigned char next_or_null() { return next().value_or('\0'); }
    std::optional<unsigned char> skip_whitespace();

    ParseError error_at(std::string_view message, std::size_t index) const;
    // The problem lies in the byte just consumed.
    ParseError error_here(std::string_view message) const { return error_at(message, index_); }
    // The problem lies in the byte just peeked at.
    ParseError error_peek(std::string_view message) const {
        // Counts the peeked byte as consumed, but at the end of the text there is none, so the
        // position stays at the last column.
        return error_at(message, std::min(text_.size(), index_ + 1));
    }
    // Returns false so that a caller can record the problem and leave in one statement.
    bool fail(ParseError error) {
        failure_ = std::move(error);
        return false;
    }
    bool fail_here(std::string_view message) { return fail(error_here(message)); }
    bool fail_peek(std::string_view message) { return fail(error_peek(message)); }
    // Gives a problem found by a record or setting its place: where reading is now.
    void fix_position() {
        // A problem that already has a line keeps it, so an error from deep inside is not moved as
        // the outer records close.
        if (failure_.line == 0) {
            std::string text = std::move(failure_.message);
            failure_ = error_here(text);
        }
    }

    // Each success is paired with one leave_nested; after a failure the whole read ends, so the
    // count need not be restored.
    bool enter_nested();
    void leave_nested() { ++remaining_depth_; }

    bool invalid_type_at_peek(std::string_view expecting);
    bool parse_ident(std::string_view rest);

    // The parse_ functions for numbers get the sign as a flag, because the caller has already
    // eaten any '-'.
    bool parse_integer(bool positive, Number& out);
    bool parse_number(bool positive, std::uint64_t significand, Number& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
    bool parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent, double& out);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int64_t exponent,
                                double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting,
                        double& out);
    bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent,
                                 double& out);
    bool float_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent,
                          double& out);

    // The opening quote is already eaten when parse_string or ignore_string starts, and the
    // backslash when parse_escape or ignore_escape does.
    bool parse_string(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_string();
    bool ignore_escape();

    bool ignore_value();
    bool ignore_integer();
    bool ignore_decimal();
    bool ignore_exponent();

    bool next_element(bool& first, bool& present);
    bool next_key(bool& first, std::string& key, bool& ended);
    bool parse_object_colon();
    // These return their problem and do not store it, so that close_nested can keep an earlier one
    // that is already in failure_.
    std::optional<ParseError> end_array();
    std::optional<ParseError> end_object();
    // Closes an array or object read as a value; reports the first problem.
    bool close_nested(bool read_ok, bool is_array);

    template <class Record>
    bool read_record_object(Record& record, const RecordLayout<Record>& layout);
    template <class Record>
    bool read_record_array(Record& record, const RecordLayout<Record>& layout);

    std::string_view text_;
    // The number of bytes consumed, which is also the index of the next byte and what error
    // positions are counted from.
    std::size_t index_ = 0;
    // enter_nested refuses when the count reaches 0, so 127 levels can be open at once and the
    // 128th bracket fails.
    int remaining_depth_ = 128;
    ParseError failure_;
};

// Returns the byte it stops at without consuming it, or nullopt at the end of the text.
std::optional<unsigned char> Reader::skip_whitespace() {
    while (std::optional<unsigned char> c = peek()) {
        if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
        eat();
    }
    return std::nullopt;
}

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

// Leaves the place open, because the fault lies in what a finished value or record says and not in
// one byte.
bool Reader::fail_custom(std::string message) { return fail(ParseError{std::move(message), 0, 0}); }

bool Reader::enter_nested() {
    // Called before the opening bracket is eaten, so the position reported includes the bracket
    // that went too deep.
    if (--remaining_depth_ == 0) return fail_peek(message::recursion_limit);
    return true;
}

bool Reader::close_nested(bool read_ok, bool is_array) {
    // The closing bracket is looked for even after a failure inside, which
    // moves the place where a record's own problem is reported.
    std::optional<ParseError> end_problem = is_array ? end_array() : end_object();
    if (!read_ok) {
        fix_position();
        return false;
    }
    // Reached only when the contents were good; after a failure inside, a problem with the closing
    // bracket is dropped.
    if (end_problem) return fail(std::move(*end_problem));
    return true;
}

// The value at the peeked byte is not of the expected kind: reads it far
// enough to name it, then reports "invalid type: {found}, expected ...".
bool Reader::invalid_type_at_peek(std::string_view expecting) {
    std::string found;
    unsigned char c = peek_or_null();
    // Each branch returns false in the end. A malformed value is reported for its own fault:
    // "trux" where a string is due gives "expected ident", not an invalid type.
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string text;
            if (!parse_string(text)) return false;
            found = "string ";
            append_debug_string(found, text);
            break;
        }
        // Arrays and objects are named without being read, so the position is just before their
        // opening bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            Number number;
            if (c == '-') {
                eat();
                if (!parse_integer(false, number)) return false;
            } else if (is_digit(c)) {
                if (!parse_integer(true, number)) return false;
            } else {
                return fail_peek(message::expected_value);
            }
            found = found_text(number);
            break;
        }
    }
    std::string text = "invalid type: " + found + ", expected ";
    text += expecting;
    return fail_here(text);
}

bool Reader::parse_ident(std::string_view rest) {
    // Checks only the rest of the word, as the caller has eaten its first letter. What follows is
    // not looked at: "nullx" passes here and fails when a comma or closing bracket is looked for.
    for (char expected : rest) {
        std::optional<unsigned char> c = next();
        if (!c) return fail_here(message::eof_value);
        if (*c != static_cast<unsigned char>(expected)) return fail_here(message::expected_ident);
    }
    return true;
}

// --- numbers ---

bool Reader::parse_integer(bool positive, Number& out) {
    std::optional<unsigned char> first = next();
    if (!first) return fail_here(message::eof_value);
    if (*first == '0') {
        // JSON allows no leading zeros, so "01" is refused while "0", "0.5" and "0e1" go on.
        if (is_digit(peek_or_null())) return fail_peek(message::invalid_number);
        return parse_number(positive, 0, out);
    }
    if (!is_digit(*first)) return fail_here(message::invalid_number);
    std::uint64_t significand = *first - '0';
    for (;;) {
        unsigned char c = peek_or_null();
        if (!is_digit(c)) return parse_number(positive, significand, out);
        std::uint64_t digit = c - '0';
        // At 18446744073709551616 the significand is 1844674407370955161 and the digit 6 is above
        // the 5 that still fits. That digit stays unread, so that parse_long_integer counts it.
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
            // Above 18446744073709551615: read on as a floating-point number.
            out.kind = Number::Kind::Float;
            return parse_long_integer(positive, significand, out.float_value);
        }
        eat();
        significand = significand * 10 + digit;
    }
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
    // Reached with the integer digits done; a point or an exponent makes the value floating point
    // even if it is whole, as in 1e3.
    unsigned char c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
        out.kind = Number::Kind::Float;
        return c == '.' ? parse_decimal(positive, significand, 0, out.float_value)
                        : parse_exponent(positive, significand, 0, out.float_value);
    }
    if (positive) {
        out.kind = Number::Kind::Unsigned;
        out.unsigned_value = significand;
        return true;
    }
    // Subtracting in unsigned arithmetic is defined for every significand. 5 becomes -5 and
    // 9223372036854775808 the lowest signed value, while 9223372036854775809 comes out as a
    // positive number, which the next test takes as not fitting.
    auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    if (negated >= 0) {
        // Below the signed range, or -0: a floating-point number.
        out.kind = Number::Kind::Float;
        // Zero comes here as well and gives -0.0, so "-0" for an unsigned setting is reported as
        // floating point `-0.0`.
        out.float_value = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::Signed;
        out.signed_value = negated;
    }
    return true;
}

bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    // Digits that no longer fit are dropped and counted as factors of ten: 18446744073709551616
    // goes on as 1844674407370955161 with exponent 1.
    std::int64_t exponent = 0;
    for (;;) {
        unsigned char c = peek_or_null();
        if (is_digit(c)) {
            eat();
            ++exponent;
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent, out);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent, out);
        } else {
            return float_from_parts(positive, significand, exponent, out);
        }
    }
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent,
                           double& out) {
    // The caller has only peeked at the point.
    eat();
    // Goes down by one for each digit taken after the point: 12.34 becomes significand 1234 with
    // exponent -2.
    std::int64_t fraction_exponent = 0;
    for (unsigned char c = peek_or_null(); is_digit(c); c = peek_or_null()) {
        std::uint64_t digit = c - '0';
        if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
            return parse_decimal_overflow(positive, significand, exponent + fraction_exponent, out);
        }
        eat();
        significand = significand * 10 + digit;
        --fraction_exponent;
    }
    // A point needs at least one digit after it, so "1." fails.
    if (fraction_exponent == 0) {
        // Asks peek() so that a text ending here is told apart from a wrong byte.
        return fail_peek(peek() ? message::invalid_number : message::eof_value);
    }
    exponent += fraction_exponent;
    unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return float_from_parts(positive, significand, exponent, out);
}

// Leaves exponent alone, unlike parse_long_integer, because digits dropped after the point carry
// no factor of ten. The digit that did not fit is still unread, so a digit after the point is
// certain and need not be checked for.
bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                    std::int64_t exponent, double& out) {
    // Digits beyond 64 bits of significand no longer change the value.
    while (is_digit(peek_or_null())) eat();
    unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return float_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting,
                            double& out) {
    // The 'e' or 'E' was only peeked at by the caller.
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
    // The written exponent is held to the 32-bit range, which keeps the 64-bit sums below far from
    // overflow.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    for (unsigned char c = peek_or_null(); is_digit(c); c = peek_or_null()) {
        eat();
        std::int64_t digit = c - '0';
        // The same test as overflows, on signed values: 2147483647 is taken and 2147483648 is not.
        // The digit is already eaten, so an error counts it.
        if (exponent >= limit / 10 && (exponent > limit / 10 || digit > limit % 10)) {
            return parse_exponent_overflow(positive, significand == 0, positive_exponent, out);
        }
        exponent = exponent * 10 + digit;
    }
    // starting holds the shift from the digits before: 1.5e3 comes with significand 15 and
    // starting -1, so total is 2 and the value 1500.
    std::int64_t total = positive_exponent ? starting + exponent : starting - exponent;
    total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), limit);
    return float_from_parts(positive, significand, total, out);
}

bool Reader::parse_exponent_overflow(bool positive, bool zero_significand,
                                     bool positive_exponent, double& out) {
    // Only a nonzero number with a huge positive exponent is out of range. 0e9999999999 and
    // 1e-9999999999 both become zero, with the sign kept.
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
        // Negating as unsigned gives the absolute value without overflow, even for the lowest
        // exponent.
        std::uint64_t magnitude = exponent < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(exponent)
                                               : static_cast<std::uint64_t>(exponent);
        if (magnitude < powers.size()) {
            if (exponent >= 0) {
                value *= powers[magnitude];
                // A table entry can still push the product past the largest double: 15e308 becomes
                // infinite and is refused.
                if (std::isinf(value)) return fail_here(message::number_out_of_range);
            } else {
                value /= powers[magnitude];
            }
            break;
        }
        // Zero stays zero whatever the exponent, so 0e400 is accepted, and a value already divided
        // down to zero ends the loop.
        if (value == 0.0) break;
        if (exponent >= 0) return fail_here(message::number_out_of_range);
        // For exponents below -308 the division is done in steps: 12345e-310 is divided by 1e308
        // first, which leaves exponent -2 for the table on the next turn.
        value /= 1e308;
        exponent += 308;
    }
    out = positive ? value : -value;
    return true;
}

// --- strings ---

bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Appends to out without clearing it, so callers pass an empty string.
bool Reader::parse_string(std::string& out) {
    for (;;) {
        std::size_t start = index_;
        // Takes the longest run without a quote, backslash or control byte, to be copied in one
        // go. Bytes of multi-byte characters pass unchanged, because read_config has checked the
        // whole text.
        while (index_ < text_.size() && !is_string_special(static_cast<unsigned char>(text_[index_]))) {
            ++index_;
        }
        out.append(text_.substr(start, index_ - start));
        if (index_ == text_.size()) return fail_here(message::eof_string);
        char c = text_[index_++];
        if (c == '"') return true;
        // The control byte has been consumed by now, so the reported column includes it.
        if (c != '\\') return fail_here(message::control_character);
        if (!parse_escape(out)) return false;
    }
}

bool Reader::parse_escape(std::string& out) {
    std::optional<unsigned char> c = next();
    if (!c) return fail_here(message::eof_string);
    switch (*c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        // The only escape that may need more of the text than its own letter.
        case 'u': return parse_unicode_escape(out);
        default: return fail_here(message::invalid_escape);
    }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    // Fewer than four bytes before the end is reported as an unfinished string, even if a quote is
    // among them, and index_ moves to the end so that the position says so.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return fail_here(message::eof_string);
    }
    int value = 0;
    bool valid = true;
    // All four bytes are looked at before a bad one is reported, so the position is after the
    // fourth. A value spoiled by a -1 is not used.
    for (std::size_t k = 0; k < 4; ++k) {
        int digit = hex_value(static_cast<unsigned char>(text_[index_ + k]));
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
    // A trailing surrogate cannot come first, although the message speaks of a leading one.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(message::lone_leading_surrogate);
    // Outside the surrogate range the four digits are the code point itself.
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return true;
    }
    // The byte is eaten before it is compared, so an error counts the one that does not fit.
    for (char expected : {'\\', 'u'}) {
        std::optional<unsigned char> c = peek();
        if (!c) return fail_here(message::eof_string);
        eat();
        if (*c != expected) return fail_here(message::unexpected_end_of_hex_escape);
    }
    std::uint16_t second = 0;
    if (!decode_hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_here(message::lone_leading_surrogate);
    // Each half gives ten bits above 0x10000: D83D and DE00 give 0x3D << 10 | 0x200, which is
    // 0xF600, and so U+1F600.
    append_utf8(out, ((char32_t{first} - 0xD800) << 10 | (char32_t{second} - 0xDC00)) + 0x10000);
    return true;
}

bool Reader::ignore_string() {
    for (;;) {
        while (index_ < text_.size() && !is_string_special(static_cast<unsigned char>(text_[index_]))) {
            ++index_;
        }
        if (index_ == text_.size()) return fail_here(message::eof_string);
        char c = text_[index_];
        if (c == '"') {
            ++index_;
            return true;
        }
        // The control byte is still unread here, so the column is one less than parse_string
        // reports for the same fault.
        if (c != '\\') return fail_here(message::control_character);
        ++index_;
        if (!ignore_escape()) return false;
    }
}

bool Reader::ignore_escape() {
    std::optional<unsigned char> c = next();
    if (!c) return fail_here(message::eof_string);
    // The same letters as in parse_escape; the two lists must agree, or a string would be valid
    // under a known key and refused under an unknown one.
    switch (*c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return true;
        case 'u': {
            // Skipped text need not pair its surrogates.
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default: return fail_here(message::invalid_escape);
    }
}

// --- skipped values ---

// Skips one well-formed value of any depth without recursion: the open
// arrays and objects are kept on a stack of their opening brackets.
bool Reader::ignore_value() {
    // open holds the brackets further out, and enclosing the one whose element or member value is
    // read next. In [1,{}] the '[' moves to open when '{' is met and comes back once the '}' is
    // eaten.
    std::string open;
    std::optional<char> enclosing;
    for (;;) {
        std::optional<unsigned char> c = skip_whitespace();
        if (!c) return fail_peek(message::eof_value);
        std::optional<char> opened;
        switch (*c) {
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                eat();
                if (!ignore_integer()) return false;
                break;
            case '"':
                eat();
                if (!ignore_string()) return false;
                break;
            case '[':
            case '{':
                // The surrounding bracket is put away before the new one takes its place.
                if (enclosing) open.push_back(*enclosing);
                enclosing.reset();
                eat();
                opened = static_cast<char>(*c);
                break;
            default:
                if (!is_digit(*c)) return fail_peek(message::expected_value);
                if (!ignore_integer()) return false;
                break;
        }

        // False just after an opening bracket, when a first element or the closing bracket may
        // follow but no comma.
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
            // A plain value with nothing open around it is the whole value to skip.
            return true;
        }

        // Goes round once for each closing bracket, so that "]]}" is taken in one run, and leaves
        // at a comma or at the first element of a new container.
        for (;;) {
            std::optional<unsigned char> d = skip_whitespace();
            if (!d) return fail_peek(frame == '[' ? message::eof_list : message::eof_object);
            if (*d == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (*d == ']' && frame == '[') || (*d == '}' && frame == '{');
            if (!closes) {
                // The first element follows its bracket directly; it is read at the top of the
                // outer loop.
                if (!accept_comma) break;
                return fail_peek(frame == '[' ? message::expected_list_comma_or_end
                                              : message::expected_object_comma_or_end);
            }
            eat();
            // The bracket that began the skipped value has just been closed.
            if (open.empty()) return true;
            frame = open.back();
            open.pop_back();
            accept_comma = true;
        }

        // The key and its colon are skipped here, so the outer loop starts at a value whichever
        // container it is in.
        if (frame == '{') {
            std::optional<unsigned char> k = skip_whitespace();
            if (!k) return fail_peek(message::eof_object);
            // A comma before '}' ends up here, so {"a":1,} is reported as a key problem in skipped
            // text, not as a trailing comma as next_key would.
            if (*k != '"') return fail_peek(message::key_must_be_a_string);
            eat();
            if (!ignore_string()) return false;
            std::optional<unsigned char> colon = skip_whitespace();
            if (!colon) return fail_peek(message::eof_object);
            if (*colon != ':') return fail_peek(message::expected_colon);
            eat();
        }
        enclosing = frame;
    }
}

bool Reader::ignore_integer() {
    // At the end of the text this gives '\0' and so "invalid number", where parse_integer reports
    // the end of the text.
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
    if (after == 'e' || after == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_decimal() {
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
        eat();
        any_digit = true;
    }
    // A point with no digit gives the same message at the end of the text as before a wrong byte;
    // parse_decimal tells them apart.
    if (!any_digit) return fail_peek(message::invalid_number);
    unsigned char after = peek_or_null();
    if (after == 'e' || after == 'E') return ignore_exponent();
    return true;
}

// Checks the form and computes nothing, so 1e999 is accepted under an unknown key though it is out
// of range where a value is read.
bool Reader::ignore_exponent() {
    eat();
    unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    if (!is_digit(next_or_null())) return fail_here(message::invalid_number);
    while (is_digit(peek_or_null())) eat();
    return true;
}

// --- arrays and objects ---

// Moves to the next element of an array; present is false at the closing ']'.
bool Reader::next_element(bool& first, bool& present) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_list);
    // The ']' is left unread; end_array eats it when close_nested runs.
    if (*c == ']') {
        present = false;
        return true;
    }
    // first is true only until the first element. In "[,1]" the comma therefore counts as the
    // start of an element, and the function that reads the element refuses it.
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (first) {
        first = false;
    } else {
        return fail_peek(message::expected_list_comma_or_end);
    }
    // Only a comma at the very end of the text leads here, since the case without one was caught
    // above.
    if (!c) return fail_peek(message::eof_value);
    if (*c == ']') return fail_peek(message::trailing_comma);
    present = true;
    return true;
}

// Reads the next key of an object; ended is true at the closing '}'.
bool Reader::next_key(bool& first, std::string& key, bool& ended) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_object);
    // Like next_element, leaves the closing bracket for close_nested to eat.
    if (*c == '}') {
        ended = true;
        return true;
    }
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (first) {
        first = false;
    } else {
        return fail_peek(message::expected_object_comma_or_end);
    }
    if (!c) return fail_peek(message::eof_value);
    if (*c == '}') return fail_peek(message::trailing_comma);
    if (*c != '"') return fail_peek(message::key_must_be_a_string);
    eat();
    ended = false;
    // parse_string appends, and the caller uses one key string for all members.
    key.clear();
    return parse_string(key);
}

bool Reader::parse_object_colon() {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_object);
    if (*c != ':') return fail_peek(message::expected_colon);
    eat();
    return true;
}

std::optional<ParseError> Reader::end_array() {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return error_peek(message::eof_list);
    if (*c == ']') {
        eat();
        return std::nullopt;
    }
    // After a successful read this happens when a record's array has more elements than the record
    // has fields.
    if (*c == ',') {
        eat();
        std::optional<unsigned char> after = skip_whitespace();
        // Only a ']' straight after the comma makes it a trailing one; with a further element the
        // result is "trailing characters".
        if (after == ']') return error_peek(message::trailing_comma);
    }
    return error_peek(message::trailing_characters);
}

// After a successful read the next byte is the '}' that next_key saw. The other outcomes arise
// only after a failure inside, and close_nested then drops them.
std::optional<ParseError> Reader::end_object() {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return error_peek(message::eof_object);
    if (*c == '}') {
        eat();
        return std::nullopt;
    }
    if (*c == ',') return error_peek(message::trailing_comma);
    return error_peek(message::trailing_characters);
}

// --- values ---

bool Reader::read_bool(bool& out) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    if (*c == 't' || *c == 'f') {
        eat();
        // out is set before the rest of the word is checked; that does no harm, as parse_config
        // discards the whole record when reading fails.
        out = *c == 't';
        return parse_ident(out ? "rue" : "alse");
    }
    return invalid_type_at_peek("a boolean");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view kind) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    Number number;
    if (*c == '-') {
        eat();
        if (!parse_integer(false, number)) return false;
    } else if (is_digit(*c)) {
        if (!parse_integer(true, number)) return false;
    } else {
        // The value is another kind or not JSON at all, and the message is chosen there.
        return invalid_type_at_peek(kind);
    }
    // A negative or too large integer is an "invalid value", but a number with a point or exponent
    // is an "invalid type", even if whole: 1e3 is refused as floating point `1000.0`.
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.unsigned_value <= max) {
                out = number.unsigned_value;
                return true;
            }
            break;
        case Number::Kind::Signed: break;
        case Number::Kind::Float:
            return fail_here("invalid type: " + found_text(number) + ", expected " + std::string(kind));
    }
    return fail_here("invalid value: " + found_text(number) + ", expected " + std::string(kind));
}

bool Reader::read_string(std::string& out) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    if (*c != '"') return invalid_type_at_peek("a string");
    eat();
    // parse_string appends, so a default already in the field must go first.
    out.clear();
    return parse_string(out);
}

// Reads any JSON value whole (depth-limited); with keep_strings, the string
// elements of an array are kept.
bool Reader::read_any(AnyValue& out, bool keep_strings) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    switch (*c) {
        case 'n':
            eat();
            // Setting kind before the word is checked is harmless, since callers look at it only
            // after success.
            out.kind = AnyValue::Kind::Null;
            return parse_ident("ull");
        case 't':
            eat();
            out.kind = AnyValue::Kind::Boolean;
            return parse_ident("rue");
        case 'f':
            eat();
            out.kind = AnyValue::Kind::Boolean;
            return parse_ident("alse");
        case '"':
            eat();
            out.kind = AnyValue::Kind::String;
            return parse_string(out.text);
        case '[': {
            // The nesting count bounds the recursion below, and with it the stack.
            if (!enter_nested()) return false;
            eat();
            out.kind = AnyValue::Kind::Array;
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
                // Passes false, so only strings directly in the outermost array are kept, none
                // from arrays within it.
                if (!read_any(element, false)) {
                    ok = false;
                    break;
                }
                if (element.kind != AnyValue::Kind::String) {
                    // Strings already gathered stay in out.strings, so a caller must look at
                    // all_strings before using them.
                    out.all_strings = false;
                } else if (keep_strings) {
                    out.strings.push_back(std::move(element.text));
                }
            }
            leave_nested();
            return close_nested(ok, true);
        }
        case '{': {
            if (!enter_nested()) return false;
            eat();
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
                // Members are read only to check them and then dropped, so a repeated key is not
                // refused here.
                AnyValue member;
                if (!parse_object_colon() || !read_any(member, false)) {
                    ok = false;
                    break;
                }
            }
            leave_nested();
            return close_nested(ok, false);
        }
        default: {
            // The number is parsed in full although its value is unused, so one that is out of
            // range still fails.
            Number ignored;
            out.kind = AnyValue::Kind::Number;
            if (*c == '-') {
                eat();
                return parse_integer(false, ignored);
            }
            if (is_digit(*c)) return parse_integer(true, ignored);
            return fail_peek(message::expected_value);
        }
    }
}

// --- records ---

template <class Record>
bool Reader::read_record(Record& record, const RecordLayout<Record>& layout) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    // A record may be an object with named fields or an array with the fields in table order:
    // {"basePath":"a"} and ["a"] mean the same binding.
    if (*c != '[' && *c != '{') return invalid_type_at_peek(layout.expecting);
    bool is_array = *c == '[';
    if (!enter_nested()) return false;
    eat();
    bool ok = is_array ? read_record_array(record, layout) : read_record_object(record, layout);
    leave_nested();
    // Called after a failure too, because it gives a problem from fail_custom its position.
    return close_nested(ok, is_array);
}

template <class Record>
bool Reader::read_record_object(Record& record, const RecordLayout<Record>& layout) {
    // Indexed by place in layout.fields without a bounds check, so a table must not grow past 16
    // entries.
    std::array<bool, 16> seen{};
    bool first = true;
    std::string key;
    for (;;) {
        bool ended = false;
        if (!next_key(first, key, ended)) return false;
        if (ended) break;
        std::size_t field = 0;
        while (field < layout.fields.size() && layout.fields[field].key != key) ++field;
        // An unknown key is not an error: its value is checked for form and skipped, and it may
        // even be repeated.
        if (field == layout.fields.size()) {
            if (!parse_object_colon() || !ignore_value()) return false;
            continue;
        }
        // Tested before the value is read, so the first value stands in the record and the second
        // is not looked at.
        if (seen[field]) return fail_custom("duplicate field `" + key + "`");
        seen[field] = true;
        if (!parse_object_colon() || !layout.fields[field].read(*this, record)) return false;
    }
    // Only the first missing field in table order is reported. An optional one left out keeps the
    // value the record was created with.
    for (std::size_t field = 0; field < layout.fields.size(); ++field) {
        if (!seen[field] && layout.fields[field].required_in_object) {
            return fail_custom("missing field `" + std::string(layout.fields[field].key) + "`");
        }
    }
    return true;
}

template <class Record>
bool Reader::read_record_array(Record& record, const RecordLayout<Record>& layout) {
    bool first = true;
    bool present = true;
    for (std::size_t field = 0; field < layout.fields.size(); ++field) {
        // Once the ']' has been seen, present stays false and the remaining fields only have their
        // defaults checked.
        if (present && !next_element(first, present)) return false;
        if (present) {
            if (!layout.fields[field].read(*this, record)) return false;
        } else if (!layout.fields[field].default_in_array) {
            // field equals the number of elements found: an empty array for a binding gives
            // "invalid length 0, expected struct ServerBinding with 2 elements".
            return fail_custom("invalid length " + std::to_string(field) + ", expected " +
                               std::string(layout.array_expecting));
        }
    }
    // Further elements are not looked at here; end_array meets their comma and refuses them.
    return true;
}

// --- the four records ---

constexpr FieldSpec<ServerBinding> binding_fields[] = {
    {"basePath", [](Reader& r, ServerBinding& b) { return r.read_string(b.base_path); }, true, false},
    {"bindAddress", [](Reader& r, ServerBinding& b) { return r.read_string(b.bind_address); }, false,
     true},
};
constexpr RecordLayout<ServerBinding> binding_spec{
    "struct ServerBinding", "struct ServerBinding with 2 elements", binding_fields};

constexpr FieldSpec<CacheConfig> cache_fields[] = {
    {"size",
     [](Reader& r, CacheConfig& c) {
         // "usize" and "u64" differ only in the message; both settings take the full 64-bit range.
         return r.read_unsigned(c.size, std::numeric_limits<std::uint64_t>::max(), "usize");
     },
     false, true},
    {"ttl",
     [](Reader& r, CacheConfig& c) {
         return r.read_unsigned(c.ttl, std::numeric_limits<std::uint64_t>::max(), "u64");
     },
     false, true},
};
constexpr RecordLayout<CacheConfig> cache_spec{"struct CacheConfig",
                                             "struct CacheConfig with 2 elements", cache_fields};

// Both "none" and an unknown name return nullopt, and known is what tells them apart.
std::optional<LogTimestampPrecision> precision_named(std::string_view text, bool& known) {
    struct Name {
        std::string_view text;
        std::optional<LogTimestampPrecision> precision;
    };
    // The micro sign here is U+00B5; the similar Greek letter mu, U+03BC, is not accepted. "m"
    // means milliseconds.
    static constexpr Name names[] = {
        {"s", LogTimestampPrecision::Seconds},   {"seconds", LogTimestampPrecision::Seconds},
        {"m", LogTimestampPrecision::Millis},    {"ms", LogTimestampPrecision::Millis},
        {"millis", LogTimestampPrecision::Millis}, {"milliseconds", LogTimestampPrecision::Millis},
        {"\u00b5", LogTimestampPrecision::Micros}, {"\u00b5s", LogTimestampPrecision::Micros},
        {"micros", LogTimestampPrecision::Micros}, {"microseconds", LogTimestampPrecision::Micros},
        {"n", LogTimestampPrecision::Nanos},     {"ns", LogTimestampPrecision::Nanos},
        {"nanos", LogTimestampPrecision::Nanos}, {"nanoseconds", LogTimestampPrecision::Nanos},
        {"none", std::nullopt},
    };
    for (const Name& name : names) {
        if (name.text == text) {
            known = true;
            return name.precision;
        }
    }
    known = false;
    return std::nullopt;
}

// Folds A to Z only, whatever the locale; bytes of other characters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// timestamp: a string names a precision (or "none"); any other value is ignored.
bool read_timestamp(Reader& reader, LoggingConfig& log) {
    AnyValue value;
    if (!reader.read_any(value, false)) return false;
    // Cleared before the kind is looked at, so null, false or a number has the same effect as
    // "none". A key left out altogether keeps the default.
    log.timestamp.reset();
    if (value.kind != AnyValue::Kind::String) return true;
    bool known = false;
    log.timestamp = precision_named(value.text, known);
    if (!known) return reader.fail_custom("invalid timestamp precision: " + value.text);
    return true;
}

// output: "stdout" or "stderr" in any case, or "file " and a path; any value
// that is not a string means standard output.
bool read_output(Reader& reader, LoggingConfig& log) {
    AnyValue value;
    if (!reader.read_any(value, false)) return false;
    // Also replaces a default that the record was created with, so a non-string value does not
    // leave it in place.
    log.output = LogOutput{};
    if (value.kind != AnyValue::Kind::String) return true;
    const std::string& text = value.text;
    if (equals_ignoring_ascii_case(text, "stdout")) return true;
    if (equals_ignoring_ascii_case(text, "stderr")) {
        log.output.kind = LogOutput::Kind::Stderr;
        return true;
    }
    // Unlike the two stream names, this prefix must be in lower case and followed by a space:
    // "File a.log" is refused.
    if (text.size() < 5 || text.compare(0, 5, "file ") != 0) {
        return reader.fail_custom("Invalid logOutput value: \"" + text +
                                  "\". If you want to log to a file, prefix the path with \"file \".");
    }
    // Exactly "file " was given, with nothing after it.
    if (text.size() == 5) return reader.fail_custom("Log output file path is empty");
    log.output.kind = LogOutput::Kind::File;
    // All that follows the first space is kept, further spaces included.
    log.output.path = text.substr(5);
    return true;
}

constexpr FieldSpec<LoggingConfig> logging_fields[] = {
    {"level", [](Reader& r, LoggingConfig& l) { return r.read_level(l.level); }, false, true},
    {"timestamp", read_timestamp, false, true},
    // In the array form the destination has no default.
    {"output", read_output, false, false},
};
// A log given as ["info"] fails with "invalid length 2": the timestamp may be left off but the
// output may not.
constexpr RecordLayout<LoggingConfig> logging_spec{
    "struct LoggingConfig", "struct LoggingConfig with 3 elements", logging_fields};

// directoryIndex: an array of strings; any other value leaves it absent.
bool read_directory_index(Reader& reader, Config& config) {
    AnyValue value;
    if (!reader.read_any(value, true)) return false;
    config.directory_index.reset();
    // One element that is not a string drops the whole list: ["index.html", 1] leaves it absent,
    // while [] gives a list that is present and empty.
    if (value.kind == AnyValue::Kind::Array && value.all_strings) {
        config.directory_index = std::move(value.strings);
    }
    return true;
}

// serverBindings is the one key an object must have; the others keep the defaults of Config.
constexpr FieldSpec<Config> config_fields[] = {
    {"serverBindings", [](Reader& r, Config& c) { return r.read_bindings(c.server_bindings); }, true,
     false},
    {"debug", [](Reader& r, Config& c) { return r.read_bool(c.debug); }, false, true},
    {"directoryIndex", read_directory_index, false, true},
    {"enableDirectoryListing",
     [](Reader& r, Config& c) { return r.read_bool(c.enable_directory_listing); }, false, true},
    {"cache", [](Reader& r, Config& c) { return r.read_record(c.cache, cache_spec); }, false, true},
    {"log", [](Reader& r, Config& c) { return r.read_record(c.log, logging_spec); }, false, true},
    {"shortSizeUnits", [](Reader& r, Config& c) { return r.read_bool(c.short_size_units); }, false,
     true},
    {"showServerSignature",
     [](Reader& r, Config& c) {
         std::uint64_t value = 0;
         // Read as 64 bits and limited to 255, so the cast below loses nothing; 256 gives "invalid
         // value: integer `256`, expected u8".
         if (!r.read_unsigned(value, 255, "u8")) return false;
         c.show_server_signature = static_cast<std::uint8_t>(value);
         return true;
     },
     false, true},
    {"showLastModified", [](Reader& r, Config& c) { return r.read_bool(c.show_last_modified); },
     false, true},
};
// The nine here is the number of entries in config_fields.
constexpr RecordLayout<Config> config_spec{"struct Config", "struct Config with 9 elements",
                                         config_fields};

bool Reader::read_bindings(std::vector<ServerBinding>& out) {
    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    if (*c != '[') return invalid_type_at_peek("a sequence");
    if (!enter_nested()) return false;
    eat();
    // An empty array is accepted and leaves the list empty.
    out.clear();
    bool ok = true;
    bool first = true;
    for (;;) {
        bool present = false;
        if (!next_element(first, present)) {
            ok = false;
            break;
        }
        if (!present) break;
        // A new record for each element, so a missing bindAddress gets the default and not the
        // address of the binding before.
        ServerBinding binding;
        if (!read_record(binding, binding_spec)) {
            ok = false;
            break;
        }
        out.push_back(std::move(binding));
    }
    leave_nested();
    // Eats the ']' at which next_element stopped.
    return close_nested(ok, true);
}

// A level is a string naming it in any case, or a one-key object whose key
// names it and whose value is null (the externally tagged form of a unit
// variant). Any other value is "expected value".
bool Reader::read_level(LogLevel& out) {
    static constexpr std::string_view expecting = "log level filter";
    // Shared by both forms: it reads the whole value in "info" and the key in {"info": null}.
    auto read_name = [&] {
        std::optional<unsigned char> c = skip_whitespace();
        if (!c) return fail_peek(message::eof_value);
        if (*c != '"') return invalid_type_at_peek(expecting);
        eat();
        std::string text;
        if (!parse_string(text)) return false;
        // Casts each number from 0 up to Trace, so the enumerators must follow one another without
        // gaps and Trace must stay last.
        for (int value = 0; value <= static_cast<int>(LogLevel::Trace); ++value) {
            auto level = static_cast<LogLevel>(value);
            if (equals_ignoring_ascii_case(text, level_name(level))) {
                out = level;
                return true;
            }
        }
        return fail_here("unknown variant `" + text +
                         "`, expected one of `OFF`, `ERROR`, `WARN`, `INFO`, `DEBUG`, `TRACE`");
    };

    std::optional<unsigned char> c = skip_whitespace();
    if (!c) return fail_peek(message::eof_value);
    if (*c == '"') return read_name();
    if (*c != '{') return fail_peek(message::expected_value);
    if (!enter_nested()) return false;
    eat();
    // A failure may return without leave_nested, because it ends the whole read.
    if (!read_name() || !parse_object_colon()) return false;
    std::optional<unsigned char> v = skip_whitespace();
    if (!v) return fail_peek(message::eof_value);
    if (*v != 'n') return invalid_type_at_peek("unit");
    eat();
    if (!parse_ident("ull")) return false;
    leave_nested();
    std::optional<unsigned char> end = skip_whitespace();
    if (!end) return fail_here(message::eof_object);
    // Only one key is allowed, so a comma after the null is refused as well. The byte is not
    // counted in the column.
    if (*end != '}') return fail_here(message::expected_value);
    eat();
    return true;
}

bool Reader::read_document(Config& config) {
    if (!read_record(config, config_spec)) return false;
    // Whitespace may follow the record; any other byte is an error and is counted in its position.
    if (skip_whitespace()) return fail_peek(message::trailing_characters);
    return true;
}

// For an empty list element the user sees a text of this shape: Error("expected value", line: 1,
// column: 20), with quotes and backslashes in the message escaped.
std::string error_debug_form(const ParseError& error) {
    std::string out = "Error(";
    append_debug_string(out, error.message);
    out += ", line: " + std::to_string(error.line) + ", column: " + std::to_string(error.column) + ")";
    return out;
}

// Created on the first call, so it does not depend on the order in which other globals are set up.
// Until install_config runs it holds a default Config.
Config& config_slot() {
    static Config slot;
    return slot;
}

}  // namespace

// Reading starts from a default Config, so settings left out keep their defaults. On failure the
// half-filled record is dropped and only the error text is returned.
std::variant<Config, std::string> parse_config(std::string_view text) {
    Reader reader(text);
    Config config;
    if (!reader.read_document(config)) return error_debug_form(reader.failure());
    return config;
}

std::variant<Config, std::string> read_config(const std::string& file_name) {
    platform::Result<platform::File> opened = platform::open_for_reading(file_name);
    if (!opened) return os_error_debug(opened.error);
    std::string text;
    std::uint64_t offset = 0;
    // Reads until a read brings nothing, without asking for the file's size. If each read is
    // filled where it can be, 100000 bytes come as 65536, 34464 and 0.
    for (;;) {
        constexpr std::size_t chunk = 64 * 1024;
        std::size_t used = text.size();
        text.resize(used + chunk);
        platform::Result<std::size_t> got =
            platform::read_at(opened.value.get(), text.data() + used, chunk, offset);
        if (!got) return os_error_debug(got.error);
        // Cuts the buffer back to what arrived, so that a short read leaves no zero bytes in the
        // text.
        text.resize(used + got.value);
        if (got.value == 0) break;
        offset += got.value;
    }
    // Must come before parsing, since the Reader copies the bytes of strings without checking
    // them.
    if (!is_valid_utf8(text)) {
        return std::string(
            R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");
    }
    return parse_config(text);
}

Config load_config(const std::string& file_name) {
    std::variant<Config, std::string> result = read_config(file_name);
    // The string alternative holds an error, and fatal_stop does not return, so the std::get below
    // finds a Config.
    if (auto* error = std::get_if<std::string>(&result)) {
        fatal_stop("Missing or invalid configuration file: " + *error);
    }
    return std::move(std::get<Config>(result));
}

// The reference stays valid for the life of the process, but what it shows changes if another
// configuration is installed.
const Config& config() { return config_slot(); }

// Replaces the slot without a lock, so it belongs before other threads start reading config().
void install_config(Config config) { config_slot() = std::move(config); }

}  // namespace orvane
