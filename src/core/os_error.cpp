/*
 * Both layouts take the number and message from the platform layer; only the debug one adds the
 * kind and passes the message through append_debug_quoted, while the display one inserts it
 * unchanged.
 */
#include "core/os_error.hpp"

#include "platform/platform.hpp"

namespace orvane {

std::string os_error_debug(const std::error_code& error) {
    std::string out = "Os { code: " + std::to_string(platform::error_number(error)) + ", kind: ";
    out += platform::error_kind(error);
    out += ", message: ";
    append_debug_quoted(out, platform::error_message(error));
    out += " }";
    return out;
}

std::string os_error_display(const std::error_code& error) {
    return platform::error_message(error) + " (os error " +
           std::to_string(platform::error_number(error)) + ")";
}

}  // namespace orvane
