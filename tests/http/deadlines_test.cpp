#include "http/deadlines.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = Deadlines::Clock;

const Clock::time_point t0 = Clock::time_point() + 1h;

Timeouts timeouts(Timeouts::Duration head, Timeouts::Duration keep_alive, Timeouts::Duration send) {
    return {head, keep_alive, send};
}

TEST(Deadlines, IdleAndSendCountFromTheStartOfEachWait) {
    Deadlines deadlines(timeouts(3s, 5s, 2s));
    deadlines.enter(Wait::Idle, t0);
    deadlines.wait_begins(t0 + 1s);
    EXPECT_EQ(deadlines.deadline(), t0 + 6s);
    EXPECT_FALSE(deadlines.passed(t0 + 6s - 1ns));
    EXPECT_TRUE(deadlines.passed(t0 + 6s));

    // A send is cut only when it makes no progress for its timeout: each
    // wait for room starts the count again.
    deadlines.enter(Wait::Send, t0 + 10s);
    deadlines.wait_begins(t0 + 10s);
    EXPECT_EQ(deadlines.deadline(), t0 + 12s);
    deadlines.wait_begins(t0 + 11500ms);
    EXPECT_EQ(deadlines.deadline(), t0 + 13500ms);
    EXPECT_FALSE(deadlines.passed(t0 + 13s));
    EXPECT_EQ(deadlines.stage(), Wait::Send);
}

TEST(Deadlines, HeadAndBodyCountInAllFromTheirStart) {
    Deadlines deadlines(timeouts(3s, 5s, 0s));
    deadlines.enter(Wait::Head, t0);
    deadlines.wait_begins(t0 + 1s);
    EXPECT_EQ(deadlines.deadline(), t0 + 3s);
    // A head arriving a byte at a time gains nothing by each byte.
    deadlines.wait_begins(t0 + 2900ms);
    EXPECT_EQ(deadlines.deadline(), t0 + 3s);
    EXPECT_TRUE(deadlines.passed(t0 + 3s));

    // A dropped body has the keep-alive timeout, for the whole body.
    deadlines.enter(Wait::Body, t0 + 10s);
    deadlines.wait_begins(t0 + 12s);
    EXPECT_EQ(deadlines.deadline(), t0 + 15s);
    deadlines.wait_begins(t0 + 14s);
    EXPECT_EQ(deadlines.deadline(), t0 + 15s);

    // Without a keep-alive timeout it has the head's.
    Deadlines head_only(timeouts(3s, 0s, 0s));
    head_only.enter(Wait::Body, t0);
    head_only.wait_begins(t0 + 1s);
    EXPECT_EQ(head_only.deadline(), t0 + 3s);
}

TEST(Deadlines, ZeroIsOffAndTheDrainHasNone) {
    struct Case {
        const char* what;
        Timeouts timeouts;
        Wait stage;
    };
    const Case cases[] = {
        {"idle without keep-alive", timeouts(3s, 0s, 2s), Wait::Idle},
        {"head without request-head", timeouts(0s, 5s, 2s), Wait::Head},
        {"body without keep-alive and request-head", timeouts(0s, 0s, 2s), Wait::Body},
        {"send without send", timeouts(3s, 5s, 0s), Wait::Send},
        {"drain with every timeout", timeouts(3s, 5s, 2s), Wait::Drain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deadlines deadlines(c.timeouts);
        deadlines.enter(c.stage, t0);
        deadlines.wait_begins(t0);
        EXPECT_EQ(deadlines.deadline(), Deadlines::never);
        EXPECT_FALSE(deadlines.passed(t0 + 24h * 400));
    }
    EXPECT_FALSE(timeouts(0s, 0s, 0s).any());
    EXPECT_TRUE(timeouts(0s, 0s, 1s).any());
}

// Entering a stage leaves the deadline as it is until a wait begins, and a
// wait tells when its deadline is nearer than the one the timer was set for.
TEST(Deadlines, TheTimerIsSetAgainOnlyForANearerDeadline) {
    Deadlines deadlines(timeouts(3s, 5s, 1s));
    EXPECT_EQ(deadlines.deadline(), Deadlines::never);
    deadlines.enter(Wait::Idle, t0);
    EXPECT_TRUE(deadlines.wait_begins(t0));  // t0 + 5s, nearer than never
    deadlines.enter(Wait::Head, t0 + 1s);
    EXPECT_EQ(deadlines.stage(), Wait::Head);
    EXPECT_EQ(deadlines.deadline(), t0 + 5s);
    EXPECT_TRUE(deadlines.wait_begins(t0 + 1500ms));  // t0 + 4s
    deadlines.enter(Wait::Send, t0 + 2s);
    EXPECT_TRUE(deadlines.wait_begins(t0 + 2s));       // t0 + 3s
    EXPECT_FALSE(deadlines.wait_begins(t0 + 2500ms));  // t0 + 3.5s: later
    deadlines.enter(Wait::Idle, t0 + 3s);
    EXPECT_FALSE(deadlines.wait_begins(t0 + 3s));  // t0 + 8s
    deadlines.enter(Wait::Drain, t0 + 4s);
    EXPECT_FALSE(deadlines.wait_begins(t0 + 4s));
    EXPECT_EQ(deadlines.deadline(), Deadlines::never);
}

TEST(Deadlines, ConfiguredTimeoutsAreWholeSeconds) {
    const Timeouts converted = timeouts_from(TimeoutsConfig{1, 2, 31536000});
    EXPECT_EQ(converted.request_head, 1s);
    EXPECT_EQ(converted.keep_alive, 2s);
    EXPECT_EQ(converted.send, 31536000s);
}

}  // namespace
}  // namespace orvane
