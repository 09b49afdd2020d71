// What a connection and a listener need of the system beyond Asio's portable
// operations: listener options, how to wait for a socket (readiness on POSIX,
// completion on Windows), which errors mean the client went away, and the
// body sender that moves file bytes to a socket without copying them where
// the system can (sendfile on Linux, TransmitFile on Windows).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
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

// True where the event loop waits for readiness (epoll): a read is tried
// without waiting first and the loop is asked only when it would block.
// False where the loop completes operations (IOCP): waiting for readiness is
// emulated there with an extra thread, so reads go through the loop's own
// asynchronous operations.
bool waits_for_readiness();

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
