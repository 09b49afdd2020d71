// Operating-system error texts, in the two forms the program prints:
//   debug form    Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   display form  No such file or directory (os error 2)
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The error kind named after the error number: NotFound, PermissionDenied,
// AddrInUse, AddrNotAvailable, ConnectionReset, ... ("Uncategorized" otherwise).
std::string_view os_error_kind(int code);
// The system's message text for the error number.
std::string os_error_message(int code);

std::string os_error_debug(int code);
std::string os_error_display(int code);

// Appends text in double quotes, with backslash, double quote and control
// characters escaped (\\, \", \n, \r, \t, \0, \u{1b}).
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace orvane
