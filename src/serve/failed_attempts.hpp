// Failed password attempts per client address: a client that fails
// max_failures times within one window (a minute from its first failure) is
// refused until that window ends. At most max_clients addresses are tracked;
// a new one then takes the place of the one whose window began first.
// The time is handed in, so tests step it. Safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane {

class FailedAttempts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned max_failures = 10;
    static constexpr std::size_t max_clients = 4096;
    static constexpr Clock::duration window = std::chrono::minutes(1);

    // While client is refused: the whole seconds until its window ends
    // (at least 1); otherwise nothing.
    std::optional<std::uint64_t> refused_for(std::string_view client, Clock::time_point now);
    // Counts one failure of client; true when it is the one that makes the
    // client refused.
    bool record_failure(std::string_view client, Clock::time_point now);

private:
    struct Window {
        Clock::time_point start;
        unsigned failures = 0;
    };
    void make_room(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Window> clients_;
};

}  // namespace orvane
