#include "app/stopping.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string_view>

#include "core/logging.hpp"
#include "http/stopping.hpp"
#include "platform/platform.hpp"

namespace orvane {

namespace {

namespace asio = boost::asio;

// Ends the process as the signal would have by default, as far as a parent
// can tell from the status.
void end_at_once(platform::StopRequest request) {
    log::flush_all_lines();
    platform::exit_now(platform::status_ended_by(request));
}

std::string_view connections_word(std::size_t count) {
    return count == 1 ? " connection" : " connections";
}

// The graceful stop; everything here runs on the listener loop's thread.
class GracefulStop {
public:
    GracefulStop(Runtime& runtime, std::uint64_t grace)
        : runtime_(runtime), grace_(grace), timer_(runtime.listener_context()) {}

    void on_request() {
        if (begun_) {
            end("at a second stop request");
            return;
        }
        begun_ = true;
        LOG_INFO("Stopping: no new connections; answers under way have up to ", grace_,
                 " seconds to finish");
        // The last connection to end, on whichever worker, has this loop end
        // the stop.
        when_none_open([this] {
            asio::post(runtime_.listener_context(), [this] {
                if (open_connections() == 0) end({});
            });
        });
        begin_stop();
        runtime_.close_listeners();
        runtime_.post_to_every_worker(&end_idle_waits);
        if (open_connections() == 0) end({});
        timer_.expires_after(std::chrono::seconds(grace_));
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) end("after the grace of " + std::to_string(grace_) + " seconds");
        });
    }

private:
    // Exits 0, cutting the connections still open; how, when any are.
    void end(const std::string& how) {
        const std::size_t open = open_connections();
        if (open == 0) {
            LOG_INFO("Stopped: every connection finished");
        } else {
            LOG_WARN("Stopped: ", open, connections_word(open), " cut ", how);
        }
        log::flush_all_lines();
        platform::exit_now(0);
    }

    Runtime& runtime_;
    const std::uint64_t grace_;
    asio::steady_timer timer_;
    bool begun_ = false;
};

}  // namespace

std::unique_ptr<platform::StopRequests> handle_stop_requests(Runtime& runtime,
                                                             const Config& settings) {
    std::unique_ptr<platform::StopRequests> requests;
    // Made on the listener loop's thread, whose loop the signals are
    // registered with and the handlers run on.
    runtime.run_on_listener_thread([&] {
        if (settings.graceful_stop > 0) {
            // Lives as long as the process: it ends only by exiting.
            auto* stop = new GracefulStop(runtime, settings.graceful_stop);
            requests = std::make_unique<platform::StopRequests>(
                runtime.listener_context(), [stop](platform::StopRequest) { stop->on_request(); });
        } else if (platform::runs_as_namespace_init()) {
            requests =
                std::make_unique<platform::StopRequests>(runtime.listener_context(), end_at_once);
        }
    });
    return requests;
}

}  // namespace orvane
