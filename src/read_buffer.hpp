// The read buffer of one connection: borrowed from its thread's pool only
// while a request is being read, 8 KiB to start with and growing up to
// max_read_buffer for a large head. A grown buffer is freed, not pooled, so
// every buffer goes back to its small size afterwards. Not thread-safe: a
// connection and its buffer stay on one event-loop thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr std::size_t initial_read_buffer = 8192;
inline constexpr std::size_t max_read_buffer = 8192 + 100 * 4096;

class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release(); }

    bool held() const { return data_ != nullptr; }
    bool empty() const { return begin_ == end_; }
    std::string_view unread() const { return {data_ + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += count; }

    // Marks the next unread byte as the start of a message. The parser reads
    // a head in pieces and reports its parts as it goes, so the bytes from
    // here on stay together, moved only as a whole (see message_data).
    void start_message() { message_start_ = begin_; }
    // Where the current message starts now; it changes when the buffer
    // compacts or grows, offsets into the message do not.
    const char* message_data() const { return data_ + message_start_; }
    // Whether bytes of a message are kept (unread, or read as part of the
    // current message's head).
    bool in_message() const { return data_ != nullptr && message_start_ != end_; }

    void acquire() {
        if (data_) return;
        auto& pool = free_buffers();
        if (pool.empty()) {
            data_ = new char[initial_read_buffer];
        } else {
            data_ = pool.back();
            pool.pop_back();
        }
        capacity_ = initial_read_buffer;
        begin_ = end_ = message_start_ = 0;
    }

    // Gives the buffer back (a grown buffer is freed, so the pool stays small).
    void release() {
        if (!data_) return;
        auto& pool = free_buffers();
        if (capacity_ == initial_read_buffer && pool.size() < 256) {
            pool.push_back(data_);
        } else {
            delete[] data_;
        }
        data_ = nullptr;
        capacity_ = begin_ = end_ = message_start_ = 0;
    }

    // Room to read into, after moving the current message to the front and
    // growing up to max_read_buffer when full. Empty when it cannot grow.
    std::span<char> space() {
        if (message_start_ > 0) {
            std::memmove(data_, data_ + message_start_, end_ - message_start_);
            end_ -= message_start_;
            begin_ -= message_start_;
            message_start_ = 0;
        }
        if (end_ == capacity_ && capacity_ < max_read_buffer) {
            std::size_t grown = std::min(capacity_ * 2, max_read_buffer);
            char* bigger = new char[grown];
            std::memcpy(bigger, data_, end_);
            release_storage();
            data_ = bigger;
            capacity_ = grown;
        }
        return {data_ + end_, capacity_ - end_};
    }
    void commit(std::size_t count) { end_ += count; }

private:
    // The calling thread's free buffers of initial_read_buffer bytes.
    static std::vector<char*>& free_buffers();
    void release_storage() {
        std::size_t begin = begin_, end = end_, message_start = message_start_;
        release();
        begin_ = begin;
        end_ = end;
        message_start_ = message_start;
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t message_start_ = 0;
};

}  // namespace orvane
