#include "http/memory_release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using Clock = ReleasePolicy::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

void open(ReleasePolicy& policy, int count) {
    for (int i = 0; i < count; ++i) policy.opened();
}

// Closes count connections at now; returns the closes (1-based) that made a
// release due, with the instant each one asked for.
std::vector<std::pair<int, Clock::time_point>> close(ReleasePolicy& policy, int count,
                                                     Clock::time_point now) {
    std::vector<std::pair<int, Clock::time_point>> due;
    for (int i = 1; i <= count; ++i) {
        if (std::optional<Clock::time_point> at = policy.closed(now)) due.emplace_back(i, *at);
    }
    return due;
}

TEST(ReleasePolicy, ABurstReleasesOnceHalfHasClosedAfterASettleTime) {
    ReleasePolicy policy;
    open(policy, 1000);
    auto due = close(policy, 1000, t0);
    // Due at the close that leaves 500 open; later closes find it scheduled.
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, 500);
    EXPECT_EQ(due[0].second, t0 + ReleasePolicy::settle);
    EXPECT_EQ(policy.live(), 0u);

    // Released: counting starts over from none open, so the next burst
    // needs its own closes.
    policy.released(t0 + milliseconds(250));
    open(policy, 100);
    due = close(policy, 100, t0 + std::chrono::seconds(5));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, 64);
}

TEST(ReleasePolicy, SteadyOrSmallTrafficNeverReleases) {
    ReleasePolicy policy;
    // Connections come and go around 200 open: never half of the highest.
    open(policy, 200);
    for (int round = 0; round < 1000; ++round) {
        EXPECT_EQ(policy.closed(t0), std::nullopt);
        policy.opened();
    }
    // Fewer than 64 closed since the highest count, however few remain.
    ReleasePolicy small;
    open(small, 63);
    EXPECT_TRUE(close(small, 63, t0).empty());
    // A close without an open (not counted here) does not wrap around.
    EXPECT_EQ(small.closed(t0), std::nullopt);
    EXPECT_EQ(small.live(), 0u);
}

TEST(ReleasePolicy, ADrainingBurstReleasesAtMostOnceASecond) {
    ReleasePolicy policy;
    open(policy, 4096);
    // 100 closes every 100 ms until none is left; each release runs at the
    // instant it asked for.
    std::vector<Clock::time_point> releases;
    Clock::time_point pending = Clock::time_point::max();
    for (int step = 0; step < 60; ++step) {
        const Clock::time_point now = t0 + milliseconds(100 * step);
        if (pending <= now) {
            policy.released(pending);
            releases.push_back(pending);
            pending = Clock::time_point::max();
        }
        for (const auto& due : close(policy, step < 41 ? 100 : 0, now)) pending = due.second;
    }
    // The first once 2,048 have closed (at 2 s); then each once half of what
    // was open at the previous release has closed (1,796 open at 2.25 s,
    // 696 at 3.35 s), a second after the previous at the earliest, the last
    // after the drain.
    const std::vector<Clock::time_point> expected{t0 + milliseconds(2250), t0 + milliseconds(3350),
                                                  t0 + milliseconds(4350)};
    EXPECT_EQ(releases, expected);
    EXPECT_EQ(policy.live(), 0u);
}

}  // namespace
}  // namespace orvane
