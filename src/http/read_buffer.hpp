// The read buffer of one connection: borrowed from its thread's pool only
// while a request is being read, 8 KiB to start with and growing up to
// max_read_buffer for a large head. A grown buffer is freed, not pooled, so
// every buffer goes back to its small size afterwards. Not thread-safe: a
// connection and its buffer stay on one event-loop thread.
//
// Growth beyond the first 8 KiB is drawn from a HeadBudget shared by all
// connections; when the budget cannot cover it the buffer does not grow.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr std::size_t initial_read_buffer = 8192;
inline constexpr std::size_t max_read_buffer = 8192 + 100 * 4096;

// The bytes that all connections together may hold in read buffers beyond
// the initial_read_buffer each one starts with. Only a request head that is
// still being read (or a chunked body's trailer) makes a buffer grow, so this
// bounds the memory that large or unfinished heads pin, however long their
// clients take.
inline constexpr std::size_t request_head_budget = 32u << 20;

// A count of bytes taken against a fixed limit, safe to share between threads.
class HeadBudget {
public:
    explicit HeadBudget(std::size_t limit) : limit_(limit) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // Takes bytes when they fit under the limit; false (nothing taken) otherwise.
    bool try_take(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The process-wide budget of request_head_budget bytes.
HeadBudget& process_head_budget();

class ReadBuffer {
public:
    explicit ReadBuffer(HeadBudget& budget = process_head_budget()) : budget_(&budget) {}
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release(); }

    bool held() const { return data_ != nullptr; }
    bool empty() const { return begin_ == end_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view unread() const { return {data_ + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += count; }

    // Marks the next unread byte as the start of a message. The parser reads
    // a head in pieces and reports its parts as it goes, so the bytes from
    // here on stay together, moved only as a whole (see message_data).
    void start_message() { message_start_ = begin_; }
    // Where the current message starts now; it changes when the buffer
    // compacts, grows or shrinks, offsets into the message do not.
    const char* message_data() const { return data_ + message_start_; }
    // The bytes of the current message held so far.
    std::string_view message() const { return {data_ + message_start_, end_ - message_start_}; }
    // Whether bytes of a message are kept (unread, or read as part of the
    // current message's head).
    bool in_message() const { return data_ != nullptr && message_start_ != end_; }

    void acquire() {
        if (data_) return;
        data_ = take_small();
        capacity_ = initial_read_buffer;
        begin_ = end_ = message_start_ = 0;
    }

    // Gives the buffer back (a grown buffer is freed, so the pool stays small).
    void release() {
        if (!data_) return;
        budget_->give_back(capacity_ - initial_read_buffer);
        dispose(data_, capacity_);
        data_ = nullptr;
        capacity_ = begin_ = end_ = message_start_ = 0;
    }

    // Goes back to the initial size when the current message fits into it,
    // returning the growth to the budget.
    void shrink() {
        const std::size_t kept = end_ - message_start_;
        if (capacity_ <= initial_read_buffer || kept > initial_read_buffer) return;
        char* small = take_small();
        std::memcpy(small, data_ + message_start_, kept);
        budget_->give_back(capacity_ - initial_read_buffer);
        dispose(data_, capacity_);
        data_ = small;
        capacity_ = initial_read_buffer;
        begin_ -= message_start_;
        end_ = kept;
        message_start_ = 0;
    }

    // Room to read into, after moving the current message to the front and
    // growing up to max_read_buffer when full. Empty when it cannot grow: the
    // largest size is reached, or the budget cannot cover the growth.
    std::span<char> space() {
        if (message_start_ > 0) {
            std::memmove(data_, data_ + message_start_, end_ - message_start_);
            end_ -= message_start_;
            begin_ -= message_start_;
            message_start_ = 0;
        }
        if (end_ == capacity_ && capacity_ < max_read_buffer) {
            std::size_t grown = std::min(capacity_ * 2, max_read_buffer);
            if (budget_->try_take(grown - capacity_)) {
                char* bigger = new char[grown];
                std::memcpy(bigger, data_, end_);
                dispose(data_, capacity_);
                data_ = bigger;
                capacity_ = grown;
            }
        }
        return {data_ + end_, capacity_ - end_};
    }
    void commit(std::size_t count) { end_ += count; }

    // Frees the calling thread's pooled buffers, which a burst of requests
    // read at once leaves behind.
    static void release_pooled();

private:
    // The calling thread's free buffers of initial_read_buffer bytes.
    static std::vector<char*>& free_buffers();

    static char* take_small() {
        auto& pool = free_buffers();
        if (pool.empty()) return new char[initial_read_buffer];
        char* buffer = pool.back();
        pool.pop_back();
        return buffer;
    }

    // Pools a small buffer, frees any other.
    static void dispose(char* data, std::size_t capacity) {
        auto& pool = free_buffers();
        if (capacity == initial_read_buffer && pool.size() < 256) {
            pool.push_back(data);
        } else {
            delete[] data;
        }
    }

    HeadBudget* budget_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t message_start_ = 0;
};

}  // namespace orvane
