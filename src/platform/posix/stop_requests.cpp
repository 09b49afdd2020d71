// Stop requests on POSIX: TERM and INT caught through an Asio signal set,
// whose handler in the system only wakes the loop up; the request itself is
// handled on the loop.
#include "platform/stop_requests.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

namespace orvane::platform {

namespace {

namespace asio = boost::asio;

StopRequest request_of(int signal_number) {
    return signal_number == SIGINT ? StopRequest::Interrupt : StopRequest::Terminate;
}

}  // namespace

int status_ended_by(StopRequest request) {
    return 128 + (request == StopRequest::Interrupt ? SIGINT : SIGTERM);
}

bool runs_as_namespace_init() {
#if defined(__linux__)
    return ::getpid() == 1;
#else
    return false;
#endif
}

struct StopRequests::State {
    State(asio::io_context& loop, Handler on_request)
        : signals(loop, SIGINT, SIGTERM), handler(std::move(on_request)) {}

    // Waits for the next request, again after each one.
    void wait() {
        signals.async_wait([this](const boost::system::error_code& ec, int signal_number) {
            if (ec) return;  // the set was cancelled
            handler(request_of(signal_number));
            wait();
        });
    }

    asio::signal_set signals;
    Handler handler;
};

StopRequests::StopRequests(asio::io_context& loop, Handler handler)
    : state_(std::make_unique<State>(loop, std::move(handler))) {
    state_->wait();
}

StopRequests::~StopRequests() = default;

}  // namespace orvane::platform
