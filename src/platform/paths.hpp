// The system's path rules: separators, joining, components and containment.
// Paths are UTF-8 text; on Windows both "/" and "\" separate, a drive or
// share prefix replaces what it is joined to, and canonical paths carry the
// verbatim prefix \\?\. On POSIX "/" alone separates and "\" is an ordinary
// character of a name.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

// The separator the system writes between names.
char preferred_separator();
bool is_separator(char c);

// Joins relative to base into out: relative appended after one separator;
// an absolute relative (or, on Windows, one naming a drive or share) replaces
// base; on Windows a rooted relative without a drive ("\x") keeps only base's
// drive. An empty relative yields base followed by a separator.
void join(std::string& out, std::string_view base, std::string_view relative);

// out (a canonical path) followed by name, "." and empty names dropped and
// ".." applied, never above stop (a prefix of out). Valid as a canonical path
// when name was opened beneath out without meeting a link.
void append_lexically(std::string& out, std::string_view name, std::size_t stop);

// True when path equals base or lies below it, comparing whole components
// byte for byte (either separator counts on Windows). Both are canonical.
bool is_within(std::string_view path, std::string_view base);

// The last component of path (after the last separator), or all of it.
std::string_view file_name_of(std::string_view path);

}  // namespace orvane::platform
