#include "http/stopping.hpp"

#include <atomic>

namespace orvane {

namespace {

std::atomic<bool> begun{false};
std::atomic<std::size_t> open_count{0};
std::function<void()> none_open;

// The waits of this thread's connections, newest first.
thread_local IdleWait* idle_waits = nullptr;

}  // namespace

void when_none_open(std::function<void()> callback) {
    none_open = std::move(callback);
}

void begin_stop() {
    begun.store(true, std::memory_order_release);
}

bool stop_begun() {
    return begun.load(std::memory_order_acquire);
}

std::size_t open_connections() {
    return open_count.load(std::memory_order_acquire);
}

OpenConnection::OpenConnection() {
    open_count.fetch_add(1, std::memory_order_acq_rel);
}

OpenConnection::~OpenConnection() {
    if (open_count.fetch_sub(1, std::memory_order_acq_rel) == 1 && stop_begun() && none_open) {
        none_open();
    }
}

void IdleWait::enter() {
    if (list_ != nullptr) return;
    list_ = &idle_waits;
    next_ = *list_;
    if (next_ != nullptr) next_->previous_ = this;
    *list_ = this;
}

void IdleWait::leave() {
    if (list_ == nullptr) return;
    if (previous_ != nullptr) {
        previous_->next_ = next_;
    } else {
        *list_ = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
    list_ = nullptr;
    previous_ = next_ = nullptr;
}

void end_idle_waits() {
    // Ending a wait only cancels its read; the connection hears of it later,
    // from its loop, and leaves the list then.
    for (IdleWait* wait = idle_waits; wait != nullptr; wait = wait->next_) {
        wait->end_(wait->connection_);
    }
}

}  // namespace orvane
