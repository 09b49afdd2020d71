// When a connection's waits must end. Each timeout is opt-in (zero is off):
//
//   Idle   the next request's first bytes   keep_alive, from the start of the wait
//   Head   the rest of a request head       request_head, for the whole head from
//                                           its first bytes
//   Body   a request body read and dropped  keep_alive (else request_head), for the
//                                           whole body: trickling gains nothing
//   Send   room to write an answer          send, from the last progress
//   Drain  a closing client's last bytes    none here: closing bounds it itself
//
// Deadlines is the policy, a pure value told the time; Watchdog drives it
// with a timer on the connection's event loop. A connection makes a Watchdog
// only when a timeout is on, and uses it on its own thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/config.hpp"
#include "platform/socket_io.hpp"

namespace orvane {

struct Timeouts {
    using Duration = std::chrono::steady_clock::duration;
    Duration request_head{0};
    Duration keep_alive{0};
    Duration send{0};
    bool any() const {
        return request_head.count() != 0 || keep_alive.count() != 0 || send.count() != 0;
    }
};

// The configured timeouts (whole seconds).
Timeouts timeouts_from(const TimeoutsConfig& config);

// What a connection is waiting for, which decides the deadline that applies.
enum class Wait : std::uint8_t { Idle, Head, Body, Send, Drain };

class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point never = Clock::time_point::max();

    explicit Deadlines(const Timeouts& timeouts) : timeouts_(timeouts) {}

    // The connection goes on to waits of stage at now; Head and Body count
    // from here. The current deadline stays until a wait begins: moving it at
    // each stage would set the timer again for every request.
    void enter(Wait stage, Clock::time_point now);
    // A wait of the current stage begins at now; its deadline becomes the
    // current one. True when that is nearer than the one before, so that a
    // timer set for the one before must be set again.
    bool wait_begins(Clock::time_point now);

    Wait stage() const { return stage_; }
    Clock::time_point deadline() const { return deadline_; }
    bool passed(Clock::time_point now) const { return deadline_ <= now; }

private:
    Timeouts timeouts_;
    Wait stage_ = Wait::Idle;
    Clock::time_point stage_start_{};
    Clock::time_point deadline_ = never;
};

class Watchdog {
public:
    using Executor = boost::asio::io_context::executor_type;
    Watchdog(const Executor& executor, const Timeouts& timeouts)
        : timer_(executor), policy_(timeouts) {}

    void enter(Wait stage) { policy_.enter(stage, Deadlines::Clock::now()); }
    void wait_begins() {
        if (policy_.wait_begins(Deadlines::Clock::now())) timer_.cancel();
    }
    // A wait for room to write begins (the Send stage).
    void send_wait_begins();

    // Runs beside the connection and ends once the deadline of the current
    // wait has passed, recording the stage that timed out; awaited with the
    // connection's loop through ||, its ending first ends the connection.
    platform::Task<void> run();
    std::optional<Wait> timed_out() const { return timed_out_; }

private:
    boost::asio::basic_waitable_timer<Deadlines::Clock, boost::asio::wait_traits<Deadlines::Clock>,
                                      Executor>
        timer_;
    Deadlines policy_;
    std::optional<Wait> timed_out_;
};

}  // namespace orvane
