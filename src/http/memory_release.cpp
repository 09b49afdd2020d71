#include "http/memory_release.hpp"

#include <algorithm>

#include "http/read_buffer.hpp"
#include "platform/platform.hpp"
#include "platform/socket_io.hpp"

namespace orvane {

void ReleasePolicy::opened() {
    ++live_;
    highest_ = std::max(highest_, live_);
}

std::optional<ReleasePolicy::Clock::time_point> ReleasePolicy::closed(Clock::time_point now) {
    if (live_ > 0) --live_;
    if (scheduled_ || highest_ - live_ < min_closed || live_ > highest_ / 2) return std::nullopt;
    scheduled_ = true;
    return std::max(now + settle, last_release_ + spacing);
}

void ReleasePolicy::released(Clock::time_point now) {
    scheduled_ = false;
    highest_ = live_;
    last_release_ = now;
}

namespace {
thread_local WorkerMemory* this_thread_worker = nullptr;
}  // namespace

WorkerMemory* WorkerMemory::current() {
    return this_thread_worker;
}

void WorkerMemory::bind_to_this_thread() {
    this_thread_worker = this;
}

void WorkerMemory::closed() {
    std::optional<ReleasePolicy::Clock::time_point> at =
        policy_.closed(ReleasePolicy::Clock::now());
    if (!at) return;
    timer_.expires_at(*at);
    // A timer's completion is also the point at which the loop may free its
    // socket records (see release_closed_socket_records).
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (!error) release();
    });
}

void WorkerMemory::release() {
    ReadBuffer::release_pooled();
    platform::release_closed_socket_records(loop_);
    platform::return_free_memory();
    policy_.released(ReleasePolicy::Clock::now());
}

LiveConnection::LiveConnection() : worker_(WorkerMemory::current()) {
    if (worker_) worker_->opened();
}

LiveConnection::~LiveConnection() {
    // Only on the worker's own thread: when the program ends, connections
    // still open are destroyed by the thread that destroys the loops.
    if (worker_ && worker_ == WorkerMemory::current()) worker_->closed();
}

}  // namespace orvane
