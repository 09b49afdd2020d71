// Sockets on POSIX: the event loop waits for readiness, connections are
// taken with accept4 until none is left, errors are errno values, and a file
// body leaves through sendfile on Linux.
#include "platform/socket_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/sendfile.h>
#endif

namespace orvane::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::error_code prepare_listener(tcp::acceptor& listener) {
    // SO_REUSEADDR only lets a restart bind over connections of an earlier
    // run in TIME_WAIT; a port that another socket listens on still fails.
    boost::system::error_code ec;
    listener.set_option(tcp::acceptor::reuse_address(true), ec);
    return ec;
}

AcceptedConnection::AcceptedConnection(AcceptedConnection&& other) noexcept
    : peer_(other.peer_), descriptor_(std::exchange(other.descriptor_, invalid_handle)) {}

AcceptedConnection::~AcceptedConnection() {
    if (descriptor_ != invalid_handle) ::close(static_cast<int>(descriptor_.native()));
}

Task<std::error_code> ConnectionSource::accept(asio::io_context&, AcceptedConnection& connection) {
    // The accepts below must find the listener non-blocking: an empty queue
    // then answers EAGAIN rather than holding the thread.
    if (!listener_.non_blocking()) {
        boost::system::error_code ec;
        listener_.non_blocking(true, ec);
        if (ec) co_return ec;
    }
    for (;;) {
        if (taken_ >= accepts_per_turn) {
            taken_ = 0;
            co_await asio::post(asio::deferred);
        }
        sockaddr_storage address;
        socklen_t length = sizeof address;
        const int descriptor =
            ::accept4(listener_.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            ++taken_;
            connection.descriptor_ = Handle{descriptor};
            std::memcpy(connection.peer_.data(), &address,
                        std::min<std::size_t>(length, connection.peer_.capacity()));
            connection.peer_.resize(length);
            co_return std::error_code();
        }
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            // Asio's reactor watches the listener edge-triggered: the wait
            // ends when a connection arrives after this accept found none.
            taken_ = 0;
            auto [ec] = co_await listener_.async_wait(asio::ip::tcp::acceptor::wait_read,
                                                      asio::as_tuple(asio::deferred));
            if (ec) co_return ec;
            continue;
        }
        // A connection reset while queued (ECONNABORTED, EPROTO on Linux) is
        // gone; the next one is taken.
        ++taken_;
        if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
        co_return std::error_code(code, std::system_category());
    }
}

int worker_loop_concurrency_hint() {
    return BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;
}

bool waits_for_readiness() {
    return true;
}

bool means_client_gone(const std::error_code& error) {
    switch (error.value()) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNABORTED:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH: return true;
        default: return false;
    }
}

bool means_reset(const std::error_code& error) {
    return error.value() == ECONNRESET;
}

bool means_bad_address(const std::error_code& error) {
    return error.value() == EFAULT;
}

int more_data_flag() {
#if defined(MSG_MORE)
    return MSG_MORE;
#else
    return 0;
#endif
}

Task<FileSendOutcome> send_file_body(Socket& socket, Handle file, std::uint64_t offset,
                                     std::uint64_t count, SendProgress& progress) {
#if defined(__linux__)
    using Kind = FileSendOutcome::Kind;
    // Pieces of at most 2 MiB; after 8 MiB sent without a wait the thread's
    // other connections get a turn.
    constexpr std::uint64_t piece = 2u << 20;
    constexpr std::uint64_t yield_after = 8u << 20;
    const std::uint64_t start = offset;
    const int socket_fd = socket.native_handle();
    const int file_fd = static_cast<int>(file.native());
    std::uint64_t remaining = count;
    std::uint64_t since_yield = 0;
    bool socket_full = false;
    while (remaining > 0) {
        if (socket_full) {
            // A short send means the socket's buffer is full: wait for room
            // rather than ask again and be told to wait.
            progress.waiting();
            auto [ec] =
                co_await socket.async_wait(Socket::wait_write, asio::as_tuple(asio::deferred));
            if (ec) co_return FileSendOutcome{Kind::SocketFailed, ec};
            since_yield = 0;
        }
        const auto wanted = static_cast<std::size_t>(std::min(remaining, piece));
        off_t position = static_cast<off_t>(offset);
        ssize_t sent;
        do {
            sent = ::sendfile(socket_fd, file_fd, &position, wanted);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            const int code = errno;
            socket_full = code == EAGAIN || code == EWOULDBLOCK;
            if (socket_full) continue;
            // Files that sendfile cannot read are copied instead.
            if ((code == ENOSYS || code == EINVAL) && offset == start)
                co_return FileSendOutcome{Kind::NoZeroCopy, {}};
            const std::error_code error(code, std::system_category());
            co_return FileSendOutcome{
                means_client_gone(error) ? Kind::SocketFailed : Kind::FileFailed, error};
        }
        if (sent == 0) co_return FileSendOutcome{Kind::FileShrank, {}};
        const auto sent_bytes = static_cast<std::uint64_t>(sent);
        offset += sent_bytes;
        remaining -= sent_bytes;
        since_yield += sent_bytes;
        progress.sent(sent_bytes);
        socket_full = sent_bytes < wanted;
        if (!socket_full && since_yield >= yield_after) {
            since_yield = 0;
            co_await asio::post(socket.get_executor(), asio::deferred);
        }
    }
    co_return FileSendOutcome{};
#else
    (void)socket, (void)file, (void)offset, (void)count, (void)progress;
    co_return FileSendOutcome{FileSendOutcome::Kind::NoZeroCopy, {}};
#endif
}

}  // namespace orvane::platform
