// A strict JSON reader for hand-written mappers: it reads a text held whole in
// memory one value at a time, and the mapper decides what each value becomes.
// Whitespace is space, tab, line feed and carriage return; no comments, no
// trailing commas. Messages and positions follow serde_json's: a line counts
// from 1 and a column is the number of bytes consumed on that line when the
// problem is raised, before the offending byte or, for a byte only peeked at,
// including it.
// Every reading function returns false on failure and leaves the first problem
// in failure(); the reader is not used after that. Arrays and objects read as
// values (read_any, open_nested) nest at most 127 deep; skipped values
// (ignore_value) use an explicit stack and have no depth limit. One reader per
// text and thread; nothing is shared between readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::json {

struct ParseError {
    std::string message;
    std::size_t line = 0;  // 0 until a position is attached
    std::size_t column = 0;
};

// Error("message", line: 1, column: 2), the message in Rust's debug form of a
// string (quoted, with \" \\ \n ... and \u{...} for unprintable characters).
std::string debug_form(const ParseError& error);

// The {found} text of a string value in "invalid value" messages: the word
// string, a space, and the text in Rust's debug form.
std::string found_string(std::string_view text);

// A value read whole: its kind, its text when it is a string, and for an array
// whether every element is a string (and, when asked, which).
struct AnyValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;
    bool all_strings = true;
    std::vector<std::string> strings;
};

struct Number;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    const ParseError& failure() const { return failure_; }

    // Values. Each skips the whitespace before it. A value of another kind
    // fails with "invalid type: {found}, expected {expecting}".
    bool read_bool(bool& out);
    // An integer up to max; a negative or larger one is "invalid value", a
    // fraction, an exponent or a value above 2^64-1 is "invalid type".
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view kind);
    // A string; another kind of value names expecting in its message.
    bool read_string(std::string& out, std::string_view expecting = "a string");
    // Any value; with keep_strings, the string elements of an array are kept.
    bool read_any(AnyValue& out, bool keep_strings);
    // Skips one well-formed value of any kind and depth.
    bool ignore_value();
    // A unit variant of an enum: a string naming it, or an object whose only
    // key names it and whose value is null. accept is called with the name as
    // soon as it is read and returns false, having failed, for an unknown one.
    // Any other value is "expected value".
    bool read_unit_variant(std::string_view expecting,
                           const std::function<bool(const std::string&)>& accept);

    // Arrays and objects, for mappers that read records field by field.
    // The byte that starts the next value, not consumed; at the end of the
    // text nothing, having failed with "EOF while parsing a value".
    std::optional<unsigned char> peek_value();
    // The value at the peeked byte is not of the kind expected: names it.
    bool invalid_type_at_peek(std::string_view expecting);
    // Consumes the peeked '[' or '{', counting the depth.
    bool open_nested();
    // Moves to the next element; present is false at the closing ']'.
    bool next_element(bool& first, bool& present);
    // Reads the next key; ended is true at the closing '}'. The colon follows.
    bool next_key(bool& first, std::string& key, bool& ended);
    bool parse_object_colon();
    // Closes what open_nested opened. The closing bracket is looked for even
    // when reading inside failed (read_ok false): a fail_custom problem is
    // placed where that search stopped.
    bool close_nested(bool read_ok, bool is_array);
    // After the document's value only whitespace may follow.
    bool end_of_text();

    // A problem found by the mapper, placed where reading stands now.
    bool fail_here(std::string_view message);
    // A problem found by the mapper inside an array or object, placed when
    // that is closed (close_nested).
    bool fail_custom(std::string message);

private:
    std::optional<unsigned char> peek() const {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
        return std::nullopt;
    }
    unsigned char peek_or_null() const { return peek().value_or('\0'); }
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
    ParseError error_peek(std::string_view message) const;
    bool fail(ParseError error);
    bool fail_peek(std::string_view message) { return fail(error_peek(message)); }
    void fix_position();

    void leave_nested() { ++remaining_depth_; }
    bool parse_ident(std::string_view rest);
    bool parse_keyword(unsigned char first);
    bool next_in_nested(char closing, bool& first, bool& ended, unsigned char& start);
    std::optional<ParseError> end_nested(bool is_array);

    bool parse_number_at(unsigned char first, Number& out);
    bool parse_integer(bool positive, Number& out);
    bool parse_number(bool positive, std::uint64_t significand, Number& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
    bool parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent,
                       double& out);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int64_t exponent,
                                double& out);
    bool parse_exponent_or_end(bool positive, std::uint64_t significand, std::int64_t exponent,
                               double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting,
                        double& out);
    bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent,
                                 double& out);
    bool float_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent,
                          double& out);

    // A string's text after its opening quote, appended to kept, or only
    // checked when kept is null.
    bool parse_string(std::string* kept);
    bool parse_escape(std::string* kept);
    bool parse_unicode_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_number();
    bool ignore_decimal();
    bool ignore_exponent();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
    ParseError failure_;
};

}  // namespace orvane::json
