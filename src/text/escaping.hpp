// The escapes text takes on its way into a URL, a page, a log line or an
// error message: one table of hex digits, percent-encoding and -decoding,
// HTML escaping, and the escapers of log values and debug-quoted texts. Each
// escaper has rules of its own (which bytes it escapes, in which form), fixed
// by what reads its output; they share the digits and the helpers below.
// Pure functions of their arguments, safe on any thread; each appends to out.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";
inline constexpr std::string_view lower_hex_digits = "0123456789abcdef";

// The value of a hex digit of either case, or -1 for any other character.
int hex_value(char c);

// Appends byte as two hex digits from digits (upper_hex_digits or
// lower_hex_digits).
inline void append_hex_byte(std::string& out, unsigned char byte, std::string_view digits) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
}

// Appends text with every byte that keep(byte) refuses written as "%XX"
// (upper-case hex).
template <class Keep>
void append_percent_encoded(std::string& out, std::string_view text, Keep keep) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            append_hex_byte(out, byte, upper_hex_digits);
        }
    }
}

// Decodes %XX escapes into out (anything else, "+" included, is kept as it
// is, and so is a "%" without two hex digits after it).
void percent_decode(std::string_view raw, std::string& out);

// Appends text with & < > " ' replaced by their character references.
void append_html_escaped(std::string& out, std::string_view text);

// Appends text as printable ASCII with no bare quote or backslash: every
// control byte, DEL, non-ASCII byte, " and \ becomes \xHH (upper-case hex).
// For values inside the quotes of an access-log line.
void append_ascii_escaped(std::string& out, std::string_view text);

// Appends text with its control bytes escaped: \n, \r, \t, and \xhh
// (lower-case hex) for the others and DEL. Every other byte, non-ASCII ones
// included, is kept. For request values in main-log lines.
void append_control_escaped(std::string& out, std::string_view text);

// Appends text in double quotes, escaped byte by byte: \" \\ \0 \t \r \n, and
// \u{hex} (lower case, no leading zeros) for the other control bytes and DEL.
// Other bytes are kept. The debug form of paths and system messages.
void append_debug_quoted(std::string& out, std::string_view text);

// The same quoting character by character: besides the control bytes, every
// character that does not print (C1 controls, format characters, separators
// other than the space, private use, noncharacters, common combining marks)
// becomes \u{hex}. A byte that does not begin well-formed UTF-8 is kept as it
// is. The debug form of configuration messages.
void append_unicode_debug_quoted(std::string& out, std::string_view text);

}  // namespace orvane
