// Why a connection ended with an error: one of the fixed texts below, with an
// operating-system error or another cause, logged once per connection as the
// warning
//
//   Failed to serve connection from "IP": TEXT[: CAUSE]
//
// where CAUSE is the system error in its debug form or the other cause's
// text. A connection that ends without an error logs nothing. Plain values;
// log_failure may be called from any thread.
#pragma once

#include <string_view>
#include <system_error>

#include "http/deadlines.hpp"

namespace orvane {

namespace failure_text {
inline constexpr std::string_view closed_early = "connection closed before message completed";
inline constexpr std::string_view read_error = "error reading from connection";
inline constexpr std::string_view body_read_error = "error reading a body from connection";
inline constexpr std::string_view body_framing = "invalid body framing";
inline constexpr std::string_view head_too_large = "message head is too large";
inline constexpr std::string_view head_budget_spent =
    "the memory budget for request heads is spent";
inline constexpr std::string_view write_error = "error writing a body to connection";
inline constexpr std::string_view file_error = "error from user's Body stream";
inline constexpr std::string_view file_shrank = "user body write aborted";
}  // namespace failure_text

struct Failure {
    Failure() = default;
    Failure(std::string_view failure_text, std::error_code cause = {},
            std::string_view other_cause = {})
        : text(failure_text), os_error(cause), detail(other_cause) {}
    std::string_view text;     // empty: no failure
    std::error_code os_error;  // an operating-system cause, or none
    std::string_view detail;   // another cause, or empty
    explicit operator bool() const { return !text.empty(); }
};

// The failure of a wait that outlived its deadline ("request head timed
// out"); none for the drain on closing, which ends the connection anyway.
Failure timeout_failure(Wait wait);

// Logs failure as the connection's warning; nothing for no failure.
void log_failure(std::string_view peer_ip, const Failure& failure);

}  // namespace orvane
