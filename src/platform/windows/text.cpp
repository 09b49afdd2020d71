/*
 * Converts between UTF-8 and UTF-16 one code point at a time, leaving the byte-level UTF-8 work to
 * decode_code_point and append_code_point. Both directions back to UTF-8 read through
 * next_code_point, which joins surrogate pairs and hands an unpaired half through unchanged, so
 * each caller decides what a bad unit means: append_utf8 replaces it, to_utf8_strict gives up.
 */
#include "platform/windows/text.hpp"

#include <cstdint>
#include <optional>

#include "text/utf8.hpp"

namespace orvane::platform::windows {

namespace {

static_assert(sizeof(wchar_t) == 2, "Windows text is UTF-16");

constexpr char32_t replacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the code point at wide[i], advancing i; an unpaired surrogate
// yields itself (a value in the surrogate range).
char32_t next_code_point(std::wstring_view wide, std::size_t& i) {
    char32_t unit = static_cast<char16_t>(wide[i++]);
    if (is_high_surrogate(unit) && i < wide.size()) {
        char32_t low = static_cast<char16_t>(wide[i]);
        if (is_low_surrogate(low)) {
            ++i;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return unit;
}

}  // namespace

bool to_wide(std::string_view utf8, std::wstring& out) {
    out.clear();
    // UTF-8 never needs fewer bytes than UTF-16 needs units, so this one reservation covers the
    // whole result.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::optional<char32_t> decoded = decode_code_point(utf8, i);
        if (!decoded) return false;
        char32_t c = *decoded;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten,
            // 0x200, give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return true;
}

void append_utf8(std::string& out, std::wstring_view wide) {
    // Only a lower bound: a single unit can take up to three bytes, so text beyond ASCII may still
    // reallocate.
    out.reserve(out.size() + wide.size());
    for (std::size_t i = 0; i < wide.size();) {
        char32_t c = next_code_point(wide, i);
        append_code_point(out, c >= 0xD800 && c <= 0xDFFF ? replacement : c);
    }
}

std::string to_utf8(std::wstring_view wide) {
    std::string out;
    append_utf8(out, wide);
    return out;
}

bool to_utf8_strict(std::wstring_view wide, std::string& out) {
    out.clear();
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size();) {
        char32_t c = next_code_point(wide, i);
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        append_code_point(out, c);
    }
    return true;
}

}  // namespace orvane::platform::windows
