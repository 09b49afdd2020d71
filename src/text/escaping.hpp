// The escapes text takes on its way into a URL, a page or a log line: one
// table of hex digits, percent-encoding and -decoding, and HTML escaping.
// Pure functions; each appends to out.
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

}  // namespace orvane
