#include "app/stopping.hpp"

#include "core/logging.hpp"
#include "platform/platform.hpp"

namespace orvane {

namespace {

// Ends the process as the signal would have by default, as far as a parent
// can tell from the status.
void end_at_once(platform::StopRequest request) {
    log::flush_all_lines();
    platform::exit_now(platform::status_ended_by(request));
}

}  // namespace

std::unique_ptr<platform::StopRequests> handle_stop_requests(Runtime& runtime,
                                                             const Config& /*settings*/) {
    if (!platform::runs_as_namespace_init()) return nullptr;
    return std::make_unique<platform::StopRequests>(runtime.listener_context(), end_at_once);
}

}  // namespace orvane
