// How the serving process ends on a stop request (TERM or INT, Ctrl+C).
// Without any handling of ours the system ends it by default. As the first
// process of a Linux PID namespace (a container's init) the system drops
// those signals instead, so there each request ends the process at once,
// with the status a shell reports for the signal, after writing the log
// lines the workers have gathered.
#pragma once

#include <memory>

#include "app/runtime.hpp"
#include "core/config.hpp"
#include "platform/stop_requests.hpp"

namespace orvane {

// Starts handling stop requests where the process must handle them itself;
// keep the result alive while serving. Nothing (the system's default
// handling) otherwise.
std::unique_ptr<platform::StopRequests> handle_stop_requests(Runtime& runtime,
                                                             const Config& settings);

}  // namespace orvane
