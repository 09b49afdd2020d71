// UTF-8 checks shared by the command line, request paths and file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// True when text is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends text with each maximal ill-formed subpart replaced by one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

// Appends the UTF-8 form of code point cp (at most U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances
// i, or nullopt (i unchanged) when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& i);

}  // namespace orvane
