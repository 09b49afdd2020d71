/*
 * Counts failures per client in a map under one mutex, with a fixed window that starts at the
 * first failure and is not extended by later ones. Ended windows are dropped or restarted only
 * when a call comes across them, so no timer is needed.
 */
#include "serve/failed_attempts.hpp"

#include <algorithm>

namespace orvane {

std::optional<std::uint64_t> FailedAttempts::refused_for(std::string_view client,
                                                         Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto found = clients_.find(std::string(client));
    if (found == clients_.end() || found->second.failures < max_failures) return std::nullopt;
    const Clock::time_point end = found->second.start + window;
    if (now >= end) {
        clients_.erase(found);
        return std::nullopt;
    }
    // Rounded up, so 200 ms left is reported as 1 second rather than 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(end - now).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
}

bool FailedAttempts::record_failure(std::string_view client, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto found = clients_.find(std::string(client));
    if (found == clients_.end()) {
        make_room(now);
        found = clients_.emplace(std::string(client), Window{now, 0}).first;
    } else if (now >= found->second.start + window) {
        found->second = Window{now, 0};
    }
    // Equality makes this true once per window: the tenth failure returns true, the eleventh
    // false.
    return ++found->second.failures == max_failures;
}

// Drops the windows that have ended; when every tracked client is still
// within its window, the oldest window goes.
void FailedAttempts::make_room(Clock::time_point now) {
    // The caller holds mutex_ and inserts afterwards, so the map stays within max_clients; the
    // scans below run only when it is full.
    if (clients_.size() < max_clients) return;
    std::erase_if(clients_, [&](const auto& entry) { return now >= entry.second.start + window; });
    if (clients_.size() < max_clients) return;
    clients_.erase(std::min_element(
        clients_.begin(), clients_.end(),
        [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
}

}  // namespace orvane
