/*
 * Gives a timed-out stage its fixed text and turns a failure into a single warning, while an empty
 * failure, such as the one for Drain, logs nothing.
 */
#include "http/connection_failure.hpp"

#include <string>

#include "core/logging.hpp"
#include "core/os_error.hpp"

namespace orvane {

Failure timeout_failure(Wait wait) {
    switch (wait) {
        case Wait::Idle: return {"idle connection timed out"};
        case Wait::Head: return {"request head timed out"};
        case Wait::Body: return {"request body timed out"};
        case Wait::Send: return {"response write timed out"};
        case Wait::Drain: break;
    }
    return {};
}

void log_failure(std::string_view peer_ip, const Failure& failure) {
    if (!failure) return;
    std::string cause;
    // A system error takes precedence: detail is logged only when os_error is unset, and with
    // neither the text stands alone.
    if (failure.os_error) {
        cause = ": " + os_error_debug(failure.os_error);
    } else if (!failure.detail.empty()) {
        cause = ": ";
        cause += failure.detail;
    }
    LOG_WARN("Failed to serve connection from \"", peer_ip, "\": ", failure.text, cause);
}

}  // namespace orvane
