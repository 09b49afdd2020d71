// UTF-8 and UTF-16, the program's text and the system's. Text from the
// system may hold unpaired surrogates (names and arguments are sequences of
// 16-bit units, not checked text): the lossy conversion writes U+FFFD for
// each, the strict one reports them.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform::windows {

// UTF-8 to UTF-16 into out. False (out unspecified) when utf8 is not valid
// UTF-8: overlong forms, surrogates and bytes that start nothing included.
bool to_wide(std::string_view utf8, std::wstring& out);

// UTF-16 to UTF-8 appended to out, every unpaired surrogate as U+FFFD.
void append_utf8(std::string& out, std::wstring_view wide);
std::string to_utf8(std::wstring_view wide);

// UTF-16 to UTF-8 into out. False when wide holds an unpaired surrogate.
bool to_utf8_strict(std::wstring_view wide, std::string& out);

}  // namespace orvane::platform::windows
