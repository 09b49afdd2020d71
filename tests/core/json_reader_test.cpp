#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvane::json {
namespace {

// "ok" when read succeeds and only whitespace follows, else the failure in
// its debug form.
std::string outcome(std::string_view text, const std::function<bool(Reader&)>& read) {
    Reader reader(text);
    if (read(reader) && reader.end_of_text()) return "ok";
    return debug_form(reader.failure());
}

struct Case {
    std::string text;
    std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases, const std::function<bool(Reader&)>& read) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(outcome(c.text, read), c.expected);
    }
}

// Numbers read whole, outside any record: the paths where the significand or
// the exponent no longer fit, and where the text stops inside a number.
TEST(JsonReader, NumbersAtTheEdges) {
    std::uint64_t value = 0;
    auto read_u64 = [&](Reader& reader) {
        return reader.read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    };
    auto float_found = [](const std::string& shown, int column) {
        return "Error(\"invalid type: floating point `" + shown +
               "`, expected u64\", line: 1, column: " + std::to_string(column) + ")";
    };
    expect_outcomes(
        {
            {"0", "ok"},
            {" 7 ", "ok"},
            {"0.1", float_found("0.1", 3)},
            {"2.5E+1", float_found("25.0", 6)},
            {"123.456e-5", float_found("0.00123456", 10)},
            // Past 64 bits the further digits count as a power of ten.
            {"123456789012345678901234567890", float_found("123456789012345680000000000000.0", 30)},
            {"-18446744073709551616", float_found("-18446744073709552000.0", 21)},
            {"12345678901234567890123.5e-3", float_found("12345678901234567000.0", 28)},
            // Fraction digits past 64 bits of significand no longer change the value.
            {"1.00000000000000000000000000001", float_found("1.0", 31)},
            // An exponent beyond 32 bits is zero unless it makes the value too large.
            {"0e999999999999999", float_found("0.0", 17)},
            {"1e-999999999999999", float_found("0.0", 18)},
            {"-1e-400", float_found("-0.0", 7)},
            {"1e999999999999999", R"(Error("number out of range", line: 1, column: 12))"},
            {"1.8e308", R"(Error("number out of range", line: 1, column: 7))"},
            {"-", R"(Error("EOF while parsing a value", line: 1, column: 1))"},
            {"1.", R"(Error("EOF while parsing a value", line: 1, column: 2))"},
            {"1e", R"(Error("EOF while parsing a value", line: 1, column: 2))"},
            {"1e+", R"(Error("EOF while parsing a value", line: 1, column: 3))"},
            {"1ex", R"(Error("invalid number", line: 1, column: 3))"},
            {"1.e5", R"(Error("invalid number", line: 1, column: 3))"},
            {"00", R"(Error("invalid number", line: 1, column: 2))"},
            {"1 2", R"(Error("trailing characters", line: 1, column: 3))"},
        },
        read_u64);
}

// Skipped values are checked as strictly as read ones, with messages of their
// own where serde_json's skipping differs (a lone minus is "invalid number").
TEST(JsonReader, SkippedValuesMustBeWellFormed) {
    auto skip = [](Reader& reader) { return reader.ignore_value(); };
    expect_outcomes(
        {
            {R"([1,{"a":[]},"x\"y",-2.5E+3,true,null,{}])", "ok"},
            {R"("\ud800")", "ok"},  // surrogates need not pair in skipped text
            {R"({"a":"\u12G4"})", R"(Error("invalid escape", line: 1, column: 12))"},
            {R"("\u12)", R"(Error("EOF while parsing a string", line: 1, column: 5))"},
            {R"("a)", R"(Error("EOF while parsing a string", line: 1, column: 2))"},
            {"[1e]", R"(Error("invalid number", line: 1, column: 4))"},
            {"-", R"(Error("invalid number", line: 1, column: 1))"},
            {"tru", R"(Error("EOF while parsing a value", line: 1, column: 3))"},
            {"trUe", R"(Error("expected ident", line: 1, column: 3))"},
            {R"({"a":1,})", R"(Error("key must be a string", line: 1, column: 8))"},
            {"[\n  1,\n  {\"a\" 2}\n]", R"(Error("expected `:`", line: 3, column: 8))"},
            {R"({"a":1}})", R"(Error("trailing characters", line: 1, column: 8))"},
            {std::string(100000, '[') + std::string(100000, ']'), "ok"},
        },
        skip);
}

// Arrays and objects read as values nest at most 127 deep, counted together.
TEST(JsonReader, NestingLimit) {
    auto read = [](Reader& reader) {
        AnyValue value;
        return reader.read_any(value, false);
    };
    EXPECT_EQ(outcome(std::string(127, '[') + std::string(127, ']'), read), "ok");
    EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']'), read),
              R"(Error("recursion limit exceeded", line: 1, column: 128))");
    std::string open, close;
    for (int i = 0; i < 63; ++i) {
        open += R"({"a":[)";
        close += "]}";
    }
    EXPECT_EQ(outcome(open + "[]" + close, read), "ok");
    EXPECT_EQ(outcome(open + "[[]]" + close, read),
              R"(Error("recursion limit exceeded", line: 1, column: 380))");
}

TEST(JsonReader, DebugFormOfErrors) {
    const Case cases[] = {
        {"plain text", R"(Error("plain text", line: 3, column: 14))"},
        {"a\"b\\c", R"(Error("a\"b\\c", line: 3, column: 14))"},
        {std::string("\0\t\r\n", 4), R"(Error("\0\t\r\n", line: 3, column: 14))"},
        {"\x01\x1f\x7f", R"(Error("\u{1}\u{1f}\u{7f}", line: 3, column: 14))"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80",
         "Error(\"caf\xc3\xa9 \xf0\x9f\x98\x80\", line: 3, column: 14)"},
        {"\xf4\x8f\xbf\xbf", R"(Error("\u{10ffff}", line: 3, column: 14))"},
        // Bytes that are not UTF-8 (parse_config may be given any bytes) are kept as they are.
        {"\xff\xc3(\xed\xa0\x80", "Error(\"\xff\xc3(\xed\xa0\x80\", line: 3, column: 14)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(debug_form(ParseError{c.text, 3, 14}), c.expected);
    }
}

}  // namespace
}  // namespace orvane::json
