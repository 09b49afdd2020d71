/*
 * Keeps one current deadline per connection: entering a stage notes its start, beginning a wait
 * sets the deadline, and run() ends once that has passed.
 */
#include "http/deadlines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane {

namespace {

using Clock = Deadlines::Clock;

Clock::time_point after(Timeouts::Duration timeout, Clock::time_point from) {
    // Off must map to never, as adding zero would give a deadline that has already passed.
    return timeout.count() == 0 ? Deadlines::never : from + timeout;
}

Timeouts::Duration seconds(std::uint64_t count) {
    // The configuration allows at most a year: no overflow here.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(count));
}

}  // namespace

Timeouts timeouts_from(const TimeoutsConfig& config) {
    return {seconds(config.request_head), seconds(config.keep_alive), seconds(config.send)};
}

void Deadlines::enter(Wait stage, Clock::time_point now) {
    stage_ = stage;
    stage_start_ = now;
}

bool Deadlines::wait_begins(Clock::time_point now) {
    Clock::time_point deadline = never;
    switch (stage_) {
        case Wait::Idle: deadline = after(timeouts_.keep_alive, now); break;
        // Counted from entering the stage, so later reads gain no time: entered at 0 s with a 10 s
        // timeout, a wait begun at 7 s still ends at 10 s.
        case Wait::Head: deadline = after(timeouts_.request_head, stage_start_); break;
        case Wait::Body: {
            const Timeouts::Duration body =
                timeouts_.keep_alive.count() != 0 ? timeouts_.keep_alive : timeouts_.request_head;
            deadline = after(body, stage_start_);
            break;
        }
        case Wait::Send: deadline = after(timeouts_.send, now); break;
        case Wait::Drain: break;
    }
    const bool nearer = deadline < deadline_;
    deadline_ = deadline;
    return nearer;
}

void Watchdog::send_wait_begins() {
    const Clock::time_point now = Clock::now();
    policy_.enter(Wait::Send, now);
    if (policy_.wait_begins(now)) timer_.cancel();
}

platform::Task<void> Watchdog::run() {
    constexpr auto with_error = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>());
    // A deadline moved later leaves the timer alone: set for 10 s and now due at 60 s, it expires
    // at 10 s, this check finds time left and the timer is set for 60 s.
    while (!policy_.passed(Clock::now())) {
        timer_.expires_at(policy_.deadline());
        // Woken early when the deadline moves nearer; cancelled when the
        // connection ends first.
        co_await timer_.async_wait(with_error);
    }
    timed_out_ = policy_.stage();
}

}  // namespace orvane
