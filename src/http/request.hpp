// What the request handler sees of a parsed request. The views point into the
// connection's read buffer and stay valid until the handler returns.
#pragma once

#include <optional>
#include <string_view>

namespace orvane {

struct RequestHead {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;                       // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::optional<std::string_view> range;       // the first Range field, if any
    std::optional<std::string_view> referer;     // the first Referer field, for the access log
    std::optional<std::string_view> user_agent;  // the first User-Agent field, for the access log
    // The conditional fields, each with the values of all its lines joined
    // by ", " as one list (RFC 9110 section 5.3).
    std::optional<std::string_view> if_match;
    std::optional<std::string_view> if_unmodified_since;
    std::optional<std::string_view> if_none_match;
    std::optional<std::string_view> if_modified_since;
    std::optional<std::string_view> if_range;
    // Accept-Encoding, its lines joined the same way.
    std::optional<std::string_view> accept_encoding;
    // Authorization, its lines joined the same way.
    std::optional<std::string_view> authorization;
};

}  // namespace orvane
