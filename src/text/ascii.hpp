// ASCII letter case, for the names that protocols and the configuration
// compare without it (field names, codings, schemes, levels, extensions).
// Only A-Z change; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

inline void make_ascii_lower(std::string& text) {
    for (char& c : text) c = ascii_lower(c);
}

}  // namespace orvane
