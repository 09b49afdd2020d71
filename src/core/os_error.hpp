// Operating-system error texts, in the two forms the program prints:
//   debug form    Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   display form  No such file or directory (os error 2)
// The kind and the message come from the platform layer; the message is
// quoted by append_debug_quoted (text/escaping.hpp, included here for the
// callers that quote paths the same way).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "text/escaping.hpp"

namespace orvane {

std::string os_error_debug(const std::error_code& error);
std::string os_error_display(const std::error_code& error);

}  // namespace orvane
