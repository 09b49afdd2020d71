#include "text/escaping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane {
namespace {

struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
};

using Escaper = void (*)(std::string&, std::string_view);

void expect_escapes(Escaper escape, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept:";
        escape(out, c.input);
        EXPECT_EQ(out, "kept:" + c.expected);
    }
}

// Access-log values: the line is printable ASCII and its quotes are its own.
TEST(Escaping, AsciiEscapedLeavesOnlyPrintableAsciiWithoutQuoteOrBackslash) {
    expect_escapes(
        append_ascii_escaped,
        {
            {"empty", "", ""},
            {"printable ASCII is kept", " /a.txt?q=1&r='~'", " /a.txt?q=1&r='~'"},
            {"quote and backslash", "a\"b\\c", "a\\x22b\\x5Cc"},
            {"NUL and the last control byte", std::string("\0\x1f", 2), "\\x00\\x1F"},
            {"named controls get no names", "\n\r\t", "\\x0A\\x0D\\x09"},
            {"DEL, the first and last non-ASCII bytes", "\x7f\x80\xff", "\\x7F\\x80\\xFF"},
            {"UTF-8 is escaped byte by byte", "caf\xc3\xa9", "caf\\xC3\\xA9"},
        });
}

// Main-log values: control bytes cannot start a line or a terminal sequence;
// everything else is written as it is.
TEST(Escaping, ControlEscapedEscapesOnlyControlBytes) {
    expect_escapes(
        append_control_escaped,
        {
            {"empty", "", ""},
            {"line breaks and tab by name", "a\nb\r\tc", "a\\nb\\r\\tc"},
            {"other controls in lower-case hex", std::string("\0\x0b\x1b\x1f", 4),
             "\\x00\\x0b\\x1b\\x1f"},
            {"DEL", "\x7f", "\\x7f"},
            {"space, quote and backslash are kept", " \"\\", " \"\\"},
            {"non-ASCII bytes are kept, valid or not", "\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"},
        });
}

// Paths and system messages: a quoted text whose control bytes are named or
// numbered; other bytes, UTF-8 or not, are kept.
TEST(Escaping, DebugQuotedEscapesByByte) {
    expect_escapes(
        append_debug_quoted,
        {
            {"empty", "", "\"\""},
            {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
            {"named controls", std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
            {"other controls: hex without leading zeros", "\x01\x0f\x10\x1b\x1f",
             "\"\\u{1}\\u{f}\\u{10}\\u{1b}\\u{1f}\""},
            {"DEL", "\x7f", "\"\\u{7f}\""},
            {"C1 control and NBSP are kept as bytes", "\xc2\x85\xc2\xa0", "\"\xc2\x85\xc2\xa0\""},
            {"bytes that are not UTF-8 are kept", "\x80\xff", "\"\x80\xff\""},
        });
}

// Configuration messages: the same quoting, by character, so characters that
// do not print (C1 controls, format characters, private use...) are numbered
// too; bytes that are not UTF-8 are kept one by one.
TEST(Escaping, UnicodeDebugQuotedEscapesByCharacter) {
    expect_escapes(
        append_unicode_debug_quoted,
        {
            {"empty", "", "\"\""},
            {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
            {"named controls", std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
            {"other controls and DEL", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
            {"C1 controls and NBSP", "\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\\u{a0}\""},
            {"printable characters are kept", "\xc2\xa1 caf\xc3\xa9 \xf0\x9f\x98\x80",
             "\"\xc2\xa1 caf\xc3\xa9 \xf0\x9f\x98\x80\""},
            {"soft hyphen, zero-width space, byte-order mark", "\xc2\xad\xe2\x80\x8b\xef\xbb\xbf",
             "\"\\u{ad}\\u{200b}\\u{feff}\""},
            {"the last code point", "\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},
            {"lone continuation and 0xff", "\x80\xff", "\"\x80\xff\""},
            {"cut sequence before an escaped byte", "\xc3\"\xe2\x80\x01",
             "\"\xc3\\\"\xe2\x80\\u{1}\""},
            {"surrogate and overlong forms", "\xed\xa0\x80\xc0\xaf", "\"\xed\xa0\x80\xc0\xaf\""},
        });
}

}  // namespace
}  // namespace orvane
