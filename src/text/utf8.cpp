/*
 * Validates, repairs, writes and reads UTF-8 one sequence at a time. Validation and repair both
 * advance by sequence_length, and repair turns to valid_prefix_length where no complete sequence
 * is found. decode_code_point judges by the decoded value instead of the second byte's range, yet
 * accepts the same sequences. Positions handed to the helpers and to the decoder must lie inside
 * the text, because the lead byte is read without a check.
 */
#include "text/utf8.hpp"

namespace orvane {

namespace {

// Length of the well-formed sequence starting at text[at], or 0 if there is none.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out: they could only begin two-byte forms of characters below 0x80,
    // which have to be written as one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A lower second byte would encode a value below 0x800, which fits in two bytes; the limit
        // for 0xF0 does the same for values below 0x10000.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Comes before the reads that follow, so a sequence cut off by the end of the text is refused
    // without reading past it.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// How many bytes from text[at] form the start of a well-formed sequence
// (at least 1), for a sequence that is not complete.
std::size_t valid_prefix_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // Stays 0 for a byte that can begin no sequence; the loop below is then skipped and the result
    // is 1.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = 1;
    while (valid < length && at + valid < text.size()) {
        unsigned char next = byte(at + valid);
        // The narrowed range applies to the second byte alone. E2 82 41 gives 2, so one
        // replacement covers E2 82 and "A" survives; E0 80 gives 1, so 80 is replaced separately.
        if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
        ++valid;
    }
    return valid;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

void append_utf8_lossy(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = sequence_length(text, at);
        if (length != 0) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        // One replacement for the longest prefix of a sequence that could
        // still have been valid; the offending byte starts the next round.
        out += "\xEF\xBF\xBD";
        // The result is at least 1, so the loop always moves forward.
        at += valid_prefix_length(text, at);
    }
}

// Expects a Unicode scalar value: neither surrogates nor values above U+10FFFF are filtered out
// here.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Moves i only on success, so after a failure the caller still stands on the offending byte.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest value that needs this length; anything below it is an overlong form.
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Written as a subtraction, which cannot wrap because i lies inside the text.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    // E0 80 AF passes the loop with the value 0x2F, but is refused here for being below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += length;
    return cp;
}

}  // namespace orvane
