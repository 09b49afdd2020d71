// Memory given back to the system once a burst of connections has closed.
//
// Each worker thread counts its live connections. When at least
// ReleasePolicy::min_closed of them have closed since the last release and
// at most half of the highest count since then are still open, a release is
// scheduled on the worker's event loop: a short settle time later, so that
// the rest of the burst has closed as well, and at least a second after the
// previous release. It frees the thread's pooled read buffers and the loop's
// records of closed sockets, then asks the allocator to give its free pages
// back. Steady traffic, whose live count stays near its highest, never
// releases; a draining burst releases at most about log2(highest / 64)
// times. Nothing here runs on a request's path.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

namespace orvane {

// When to give memory back: a pure count, told the instant of each close.
class ReleasePolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t min_closed = 64;
    static constexpr Clock::duration settle = std::chrono::milliseconds(250);
    static constexpr Clock::duration spacing = std::chrono::seconds(1);

    void opened();
    // Counts a close at now. Returns the instant at which to release when
    // this close makes a release due and none is scheduled yet.
    std::optional<Clock::time_point> closed(Clock::time_point now);
    // The scheduled release ran at now: the counting starts over from the
    // connections still open.
    void released(Clock::time_point now);

    std::size_t live() const { return live_; }

private:
    std::size_t live_ = 0;
    std::size_t highest_ = 0;  // the most live at once since the last release
    bool scheduled_ = false;
    Clock::time_point last_release_ = Clock::time_point::min();
};

// One worker thread's releases: its policy and a timer on its event loop.
// Used only on that thread, once bind_to_this_thread has made it current.
class WorkerMemory {
public:
    explicit WorkerMemory(boost::asio::io_context& loop) : loop_(loop), timer_(loop) {}
    WorkerMemory(const WorkerMemory&) = delete;
    WorkerMemory& operator=(const WorkerMemory&) = delete;

    // The calling thread's WorkerMemory; none on a thread that is no worker.
    static WorkerMemory* current();
    void bind_to_this_thread();

    void opened() { policy_.opened(); }
    void closed();

private:
    void release();

    boost::asio::io_context& loop_;
    boost::asio::steady_timer timer_;
    ReleasePolicy policy_;
};

// Counts a connection as live on the current worker while it exists.
class LiveConnection {
public:
    LiveConnection();
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

private:
    WorkerMemory* worker_ = nullptr;
};

}  // namespace orvane
