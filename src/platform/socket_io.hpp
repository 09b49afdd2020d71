// What a connection and a listener need of the system beyond Asio's portable
// operations: listener options, how connections are taken from a listener
// and handed to the worker that serves them, how to wait for a socket
// (readiness on POSIX, completion on Windows), which errors mean the client
// went away, and the body sender that moves file bytes to a socket without
// copying them where the system can (sendfile on Linux, TransmitFile on
// Windows).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "platform/platform.hpp"

namespace orvane::platform {

// A connected socket, and a coroutine that serves it, tied to the event loop
// of the thread that serves them: they carry that loop's own executor rather
// than a type-erased one, which keeps a connection's socket, its coroutine
// frames and each pending operation smaller.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::io_context::executor_type>;

// Sets what a listening socket needs between open and bind: an address that
// another socket holds can never be bound, while a restart may bind over
// connections of a previous run that are still closing (SO_REUSEADDR on
// POSIX; no option on Windows, which behaves so by default and whose
// SO_REUSEADDR would let a second socket take a port in use). Dual-stack use
// is left as the system has it.
std::error_code prepare_listener(boost::asio::ip::tcp::acceptor& listener);

// A connection taken from a listener that no event loop serves yet. On POSIX
// it is the bare descriptor that the accept made, already non-blocking and
// closed on exec: the worker that serves it makes its socket on its own
// thread, so that the socket is registered, used and closed on that thread
// alone. On Windows Asio's accept has made its socket on the worker's loop.
// A connection that goes unserved is closed.
class AcceptedConnection {
public:
    AcceptedConnection() = default;
    AcceptedConnection(AcceptedConnection&& other) noexcept;
    AcceptedConnection& operator=(AcceptedConnection&&) = delete;
    ~AcceptedConnection();

    const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }

    // On the thread that runs socket's loop, the worker's given to the
    // accept: makes socket (not open yet) this connection's, non-blocking.
    // On POSIX that takes no system call beyond the registration with the
    // loop, and closing the socket leaves its removal from the loop to the
    // system, as for a socket Asio opened itself (nothing duplicates it).
    // Returns the error that kept the socket from being made; the
    // connection is then closed.
    std::error_code adopt_into(Socket& socket) &&;

private:
    friend class ConnectionSource;
    boost::asio::ip::tcp::endpoint peer_;
    Handle descriptor_;             // POSIX: what the accept made
    std::optional<Socket> socket_;  // Windows: the socket Asio's accept made
};

// Takes connections from one listener, on the thread of the listener's loop.
// On POSIX a connection is accepted at once when one is waiting, and the
// loop waits for the listener's readiness only once none is left; after
// accepts_per_turn accepts without a wait the loop's other work gets a turn
// first. On Windows each connection is one of Asio's accepts, made on the
// worker's loop. A connection that was reset before it could be taken is
// passed over without a report, as Asio's accept does.
class ConnectionSource {
public:
    static constexpr unsigned accepts_per_turn = 64;

    explicit ConnectionSource(boost::asio::ip::tcp::acceptor& listener) : listener_(listener) {}

    // Takes the next connection into connection, to be served by worker's
    // loop, waiting for one while none is waiting; returns the accept's error
    // instead when it failed (the listener closed, descriptors ran out...).
    Task<std::error_code> accept(boost::asio::io_context& worker, AcceptedConnection& connection);

private:
    boost::asio::ip::tcp::acceptor& listener_;
    unsigned taken_ = 0;  // accepts since the loop last had a turn
};

// True where the event loop waits for readiness (epoll): a read is tried
// without waiting first and the loop is asked only when it would block.
// False where the loop completes operations (IOCP): waiting for readiness is
// emulated there with an extra thread, so reads go through the loop's own
// asynchronous operations.
bool waits_for_readiness();

// The concurrency hint for the event loop of a worker thread that makes,
// uses and closes each of its sockets on that thread alone, other threads
// only posting work to it. On POSIX Asio's reactor then takes no lock per
// socket operation (BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) and keeps those
// of its scheduler, its registrations and its timers. 1 (one thread) on
// Windows, whose completion port takes no such lock and whose accepts make
// a worker's sockets from the listener's thread.
int worker_loop_concurrency_hint();

// Frees what the event loop keeps, for reuse, of sockets that have closed.
// Asio's epoll loop keeps a record for every socket it has seen (as many as
// were ever open at once) until the loop itself goes; Windows' completion
// port keeps nothing, so there this does nothing. Call it only on the
// thread that runs loop, from the completion of a timer's wait: a closed
// socket's record may still be queued with the events of the wait that
// reported it, and by the time the loop completes a timer those events have
// all been handled.
void release_closed_socket_records(boost::asio::io_context& loop);

// The error means the client went away or the network dropped it (reset,
// aborted, broken pipe, timed out, unreachable).
bool means_client_gone(const std::error_code& error);
// The error is the client resetting the connection.
bool means_reset(const std::error_code& error);

// The error is a send that could not copy from the memory it was given (a
// file mapping past the end of a file that shrank).
bool means_bad_address(const std::error_code& error);

// The send flag that holds a small write back until more data follows
// (MSG_MORE on Linux), or 0 where there is none.
int more_data_flag();

// How a file body's sending went.
struct FileSendOutcome {
    enum class Kind {
        Sent,          // every byte left
        SocketFailed,  // error is the socket's
        FileFailed,    // error is the file's
        FileShrank,    // the file ended before count bytes
        NoZeroCopy     // nothing was sent: the system cannot send this file without copying
    };
    Kind kind = Kind::Sent;
    std::error_code error;
};

// Called by the body sender: before each wait for the socket (to arm a send
// timeout), and with the bytes of each piece that left.
class SendProgress {
public:
    virtual void waiting() = 0;
    virtual void sent(std::uint64_t bytes) = 0;

protected:
    ~SendProgress() = default;
};

// Sends count bytes of file from offset to socket, without copying them
// through the program where the system can. Lets the thread's other
// connections run between large pieces.
Task<FileSendOutcome> send_file_body(Socket& socket, Handle file, std::uint64_t offset,
                                     std::uint64_t count, SendProgress& progress);

}  // namespace orvane::platform
