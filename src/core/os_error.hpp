// Operating-system error texts, in the two forms the program prints:
//   debug form    Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   display form  No such file or directory (os error 2)
// The kind and the message come from the platform layer.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

std::string os_error_debug(const std::error_code& error);
std::string os_error_display(const std::error_code& error);

// Appends text in double quotes, with backslash, double quote and control
// characters escaped (\\, \", \n, \r, \t, \0, \u{1b}).
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace orvane
