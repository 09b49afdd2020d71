// The graceful stop as the connections see it. Once begin_stop() has been
// called (on any thread), a connection ends rather than wait for another
// request, and one that is answering closes after that answer, saying
// connection: close when its head is not written yet. Waits for a next
// request that have already begun are ended by end_idle_waits(), which each
// worker thread runs after begin_stop(). The process counts its open
// connections, so that the stop can end as soon as none is left.
#pragma once

#include <cstddef>
#include <functional>

namespace orvane {

// Sets what runs, on some worker thread, when the last open connection ends
// after the stop has begun. Set before begin_stop().
void when_none_open(std::function<void()> callback);
void begin_stop();
bool stop_begun();
// Ends the calling thread's connections that wait for a next request.
void end_idle_waits();
// The connections open in the process.
std::size_t open_connections();

// Counts a connection as open while it exists.
class OpenConnection {
public:
    OpenConnection();
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

// A connection's wait for the first bytes of its next request, known to its
// thread while it lasts, so that end_idle_waits() can end it (through end,
// given the connection).
class IdleWait {
public:
    using Ender = void (*)(void* connection);
    IdleWait(Ender end, void* connection) : end_(end), connection_(connection) {}
    ~IdleWait() { leave(); }
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // On the connection's thread: the wait begins, or is over.
    void enter();
    void leave();

private:
    friend void end_idle_waits();
    Ender end_;
    void* connection_;
    IdleWait** list_ = nullptr;  // the thread's list while waiting
    IdleWait* previous_ = nullptr;
    IdleWait* next_ = nullptr;
};

}  // namespace orvane
