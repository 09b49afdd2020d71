// Stop requests on Windows: the console's control events, Ctrl+C and
// Ctrl+Break as an interrupt and the closing of the console as a
// termination. The system calls the control handler on a thread of its own;
// the handler only posts the request to the loop.
#include "platform/stop_requests.hpp"

#include <windows.h>

#include <boost/asio/post.hpp>
#include <mutex>

namespace orvane::platform {

namespace asio = boost::asio;

struct StopRequests::State {
    asio::io_context& loop;
    Handler handler;
};

namespace {

std::mutex current_lock;
StopRequests::State* current = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    StopRequest request = StopRequest::Interrupt;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: break;
        case CTRL_CLOSE_EVENT: request = StopRequest::Terminate; break;
        default: return FALSE;  // logoff and shutdown: the system's way
    }
    {
        std::lock_guard guard(current_lock);
        if (current == nullptr) return FALSE;
        asio::post(current->loop, [state = current, request] { state->handler(request); });
    }
    // Returning from a close event ends the process at once; waiting here
    // gives the loop the time the system allows (a few seconds) to stop.
    if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

int status_ended_by(StopRequest request) {
    return request == StopRequest::Interrupt ? 130 : 143;
}

bool runs_as_namespace_init() {
    return false;
}

StopRequests::StopRequests(asio::io_context& loop, Handler handler)
    : state_(std::make_unique<State>(State{loop, std::move(handler)})) {
    std::lock_guard guard(current_lock);
    current = state_.get();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
    std::lock_guard guard(current_lock);
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    current = nullptr;
}

}  // namespace orvane::platform
