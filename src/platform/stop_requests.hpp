// Requests from outside that the process stop: TERM and INT on POSIX;
// Ctrl+C, Ctrl+Break and the closing of its console on Windows. Left alone,
// the system ends the process on each of them. While a StopRequests lives,
// each request is handed to its handler on an event loop instead, where
// ordinary code may run (nothing runs inside the system's signal handler but
// Asio's wake-up of the loop).
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace orvane::platform {

enum class StopRequest { Interrupt, Terminate };

// The exit status a POSIX shell reports for a process that the request's
// signal ended: 128 + the signal's number (130 for INT, 143 for TERM).
int status_ended_by(StopRequest request);

// True when the process is the first process of its PID namespace on Linux
// (a container's init): the system drops the signals that such a process
// does not handle, so TERM and INT would not end it.
bool runs_as_namespace_init();

class StopRequests {
public:
    using Handler = std::function<void(StopRequest)>;

    // From now on, every stop request calls handler on loop's thread. On
    // Windows a console that closes ends the process a few seconds after the
    // request, whatever the handler does.
    StopRequests(boost::asio::io_context& loop, Handler handler);
    // The system's default handling again. Only while loop is not running.
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvane::platform
