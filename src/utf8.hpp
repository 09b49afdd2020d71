// UTF-8 checks shared by the command line, request paths and file names.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// True when text is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends text with each maximal ill-formed subpart replaced by one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

}  // namespace orvane
