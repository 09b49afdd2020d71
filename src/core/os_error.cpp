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

void append_debug_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xf]);
                    out.push_back('}');
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace orvane
