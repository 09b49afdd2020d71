/*
 * Turns system error numbers into a kind name, a message, and the debug and display forms built
 * from them. Both forms take their message from os_error_message, but only the debug form passes
 * it through append_debug_quoted, which the logging code also uses for file paths.
 */
#include "os_error.hpp"

#include <cerrno>
#include <cstring>

namespace orvane {

// The views point at string literals, so they stay valid for the whole run. Numbers not listed
// fall to the default.
std::string_view os_error_kind(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate
        // label.
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EMFILE:
        case ENFILE: return "Uncategorized";
        case ENOMEM: return "OutOfMemory";
        case ENETUNREACH: return "NetworkUnreachable";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EAFNOSUPPORT: return "Unsupported";
        default: return "Uncategorized";
    }
}

std::string os_error_message(int code) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(code, buffer, sizeof buffer);
#else
    // This strerror_r reports failure through a nonzero result, and the buffer is then not used: a
    // refused 9999 gives "Unknown error 9999".
    if (strerror_r(code, buffer, sizeof buffer) != 0) return "Unknown error " + std::to_string(code);
    return buffer;
#endif
}

std::string os_error_debug(int code) {
    std::string out = "Os { code: " + std::to_string(code) + ", kind: ";
    out += os_error_kind(code);
    out += ", message: ";
    // Quoting the message keeps a quote or line break inside it from ending the field early.
    append_debug_quoted(out, os_error_message(code));
    out += " }";
    return out;
}

std::string os_error_display(int code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

// Works byte by byte over the view's length, so an embedded NUL is escaped and does not end the
// text.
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
                    // Bytes from 0x80 up arrive here unchanged, so UTF-8 text stays readable.
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace orvane
