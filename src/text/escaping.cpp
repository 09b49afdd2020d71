/*
 * Rewrites text so that it can stand in an HTML page, a log line or a quoted message, and turns
 * percent-escapes back into bytes. Text is walked byte by byte, except in the Unicode quoting,
 * which goes by code point through decode_code_point. Both quoting functions write their escapes
 * with append_debug_escape and differ in what they select for it. The appending functions keep
 * what out already holds, whereas percent_decode empties it first.
 */
#include "text/escaping.hpp"

#include "text/utf8.hpp"

namespace orvane {

namespace {

// "\xHH" or "\xhh", as digits says.
void append_x_escape(std::string& out, unsigned char byte, std::string_view digits) {
    out += "\\x";
    append_hex_byte(out, byte, digits);
}

// The debug form's escape of c: \" \\ \0 \t \r \n by name, any other
// character as \u{hex} with no leading zeros.
void append_debug_escape(std::string& out, char32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\0': out += "\\0"; return;
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        default: break;
    }
    // Eight hex digits hold any 32-bit value, so the buffer cannot overflow.
    char digits[8];
    int count = 0;
    do {
        digits[count++] = lower_hex_digits[c & 0xf];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (count > 0) out.push_back(digits[--count]);
    out.push_back('}');
}

// The parameter is unsigned so that bytes from 0x80 up, negative where char is signed, do not pass
// for controls.
bool is_control_byte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// Characters that Rust's debug form of a string writes as \u{...}: controls,
// format characters, separators other than the plain space, private use,
// noncharacters, and the most common combining marks. (Rust consults the full
// Unicode tables; this covers what a configuration file plausibly holds.)
bool shown_as_unicode_escape(char32_t cp) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    // Both ends of a range are included. The plain space is in none of them, and neither are the
    // quote and the backslash, which the caller has to test for itself. The search is linear, so
    // the ascending order is not relied on.
    static constexpr Range ranges[] = {
        {0x00, 0x1F},       {0x7F, 0xA0},        {0xAD, 0xAD},       {0x0300, 0x036F},
        {0x0483, 0x0489},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},    {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},    {0x20D0, 0x20FF},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
        {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    for (const Range& range : ranges) {
        if (cp >= range.first && cp <= range.last) return true;
    }
    return false;
}

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void percent_decode(std::string_view raw, std::string& out) {
    // raw must not be a view of out, which is emptied before raw is read.
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits must lie inside raw before they are read, so a cut-off escape at the end
        // stays as text: "a%2Fb%" gives "a/b%".
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
            hex_value(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
            // Together with the loop's own step this passes the whole escape. The decoded byte is
            // not looked at again, so "%2541" gives "%41" and not "A".
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
}

void append_html_escaped(std::string& out, std::string_view text) {
    // One pass over the source, so the "&" of an inserted reference is not escaped a second time.
    for (char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c);
        }
    }
}

void append_ascii_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested as an unsigned byte, so each byte of a multi-byte character is escaped by itself:
        // U+00E9 becomes \xC3\xA9.
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            append_x_escape(out, byte, upper_hex_digits);
        } else {
            out.push_back(c);
        }
    }
}

void append_control_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_control_byte(byte)) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: append_x_escape(out, byte, lower_hex_digits);
        }
    }
}

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up fail this test and are copied, which keeps multi-byte characters
        // whole. What reaches the escape writer is ASCII, where byte and code point are the same
        // number.
        if (is_control_byte(byte) || c == '"' || c == '\\') {
            append_debug_escape(out, byte);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

void append_unicode_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    // The header has no step: decode_code_point moves i past a character it accepts and leaves it
    // alone otherwise. The branch for undecodable bytes must therefore advance i itself, or the
    // loop would not end.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::optional<char32_t> decoded = decode_code_point(text, i);
        if (!decoded) {
            // Kept byte for byte, so that nothing is lost (the configuration
            // reader's own texts are always valid UTF-8).
            out.push_back(text[i++]);
        } else if (*decoded == '"' || *decoded == '\\' || shown_as_unicode_escape(*decoded)) {
            append_debug_escape(out, *decoded);
        } else {
            // Copies the source bytes from start up to the new i, so nothing is encoded anew.
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
}

}  // namespace orvane
