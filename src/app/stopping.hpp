// How the serving process ends on a stop request (TERM or INT; Ctrl+C or the
// console's closing on Windows).
//
// With gracefulStop set, the stop is graceful: the listeners close (new
// connections are refused), connections waiting for a request close at
// once, and answers under way get the grace to finish, each connection
// closing after its answer. The process then exits 0, as soon as no
// connection is left or when the grace ends, cutting those still open; one
// line says when the stop begins and one how it ended. A second request
// during the grace ends it at once, the same way.
//
// Without it the system ends the process by default, except as the first
// process of a Linux PID namespace (a container's init), where the system
// drops those signals: there each request ends the process at once, with
// the status a shell reports for the signal, after writing the log lines the
// workers have gathered.
#pragma once

#include <memory>

#include "app/runtime.hpp"
#include "core/config.hpp"
#include "platform/stop_requests.hpp"

namespace orvane {

// Starts handling stop requests where the process must handle them itself;
// keep the result alive while serving. Nothing (the system's default
// handling) otherwise. The signals are registered with the listener loop
// and on its thread, where their handlers run; the call waits for that.
std::unique_ptr<platform::StopRequests> handle_stop_requests(Runtime& runtime,
                                                             const Config& settings);

}  // namespace orvane
