/*
 * Puts one end of a SOCK_SEQPACKET socket pair in place of a standard stream and reads the other
 * end, where the kernel keeps message boundaries. The constructor saves the real descriptor before
 * replacing it, and the destructor puts it back. writes() drains the queue by calling next_write()
 * with no wait until it returns nothing.
 */
#include "support/write_recorder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace orvane::test {

WriteRecorder::WriteRecorder(int fd) : fd_(fd) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) throw std::runtime_error("socketpair");
    // The largest write a test makes must fit in one message.
    int size = 1 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Text buffered before recording goes to the real stream, not into the first message.
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    ::dup2(ends[1], fd);
    ::close(ends[1]);
    reader_ = ends[0];
}

WriteRecorder::~WriteRecorder() {
    // Flushed while the descriptor is still the socket, so recorded-time text does not reach the
    // restored stream.
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(reader_);
}

std::vector<std::string> WriteRecorder::writes() {
    std::vector<std::string> received;
    while (auto message = next_write(std::chrono::milliseconds(0)))
        received.push_back(std::move(*message));
    return received;
}

std::optional<std::string> WriteRecorder::next_write(std::chrono::milliseconds limit) {
    pollfd ready{reader_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // The whole length of the next message, then the message.
    const ssize_t length = ::recv(reader_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) return std::nullopt;
    std::string message(static_cast<std::size_t>(length), '\0');
    const ssize_t got = ::recv(reader_, message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    message.resize(static_cast<std::size_t>(got));
    return message;
}

}  // namespace orvane::test
