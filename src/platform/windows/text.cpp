#include "platform/windows/text.hpp"

#include <cstdint>

namespace orvane::platform::windows {

namespace {

static_assert(sizeof(wchar_t) == 2, "Windows text is UTF-16");

constexpr char32_t replacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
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
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        std::size_t length;
        char32_t minimum;
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F, length = 2, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F, length = 3, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07, length = 4, minimum = 0x10000;
        } else {
            return false;
        }
        if (utf8.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto byte = static_cast<unsigned char>(utf8[i + k]);
            if ((byte & 0xC0) != 0x80) return false;
            c = (c << 6) | (byte & 0x3F);
        }
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        i += length;
    }
    return true;
}

void append_utf8(std::string& out, std::wstring_view wide) {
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
