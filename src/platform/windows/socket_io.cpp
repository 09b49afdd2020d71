// Sockets on Windows: I/O completion ports under Asio, Winsock and Win32
// error codes, TransmitFile for file bodies.
#include "platform/socket_io.hpp"

// The system headers need this order.
// clang-format off
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "platform/windows/system_error.hpp"

namespace orvane::platform {

namespace asio = boost::asio;

namespace {

using windows::is_system_error;

// Completes with the error and the bytes of one TransmitFile of count bytes
// from offset, through the socket's completion port.
template <class Token>
auto async_transmit(Socket& socket, HANDLE file, std::uint64_t offset, DWORD count, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [&socket, file, offset, count](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::windows::overlapped_ptr operation(socket.get_executor(), std::move(handler));
            operation.get()->Offset = static_cast<DWORD>(offset);
            operation.get()->OffsetHigh = static_cast<DWORD>(offset >> 32);
            if (slot.is_connected()) {
                // A cancelled wait (a send timeout) cancels the transfer, as
                // Asio does for its own sends: without this a client that
                // stops reading keeps the TransmitFile, and the connection,
                // pending for as long as it stays connected.
                slot.assign([socket = static_cast<SOCKET>(socket.native_handle()),
                             overlapped = operation.get()](asio::cancellation_type_t) {
                    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), overlapped);
                });
            }
            BOOL ok =
                ::TransmitFile(socket.native_handle(), file, count, 0, operation.get(), nullptr, 0);
            DWORD error = ok ? ERROR_SUCCESS : static_cast<DWORD>(::WSAGetLastError());
            if (!ok && error != WSA_IO_PENDING) {
                // Nothing was queued: the completion port will not report it.
                operation.complete(
                    boost::system::error_code(static_cast<int>(error),
                                              boost::asio::error::get_system_category()),
                    0);
            } else {
                operation.release();
            }
        },
        token);
}

// Errors of TransmitFile that belong to the socket rather than the file.
bool is_socket_error(const std::error_code& error) {
    if (!is_system_error(error)) return true;
    const int code = error.value();
    return (code >= WSABASEERR && code < WSABASEERR + 2000) || means_client_gone(error) ||
           code == ERROR_OPERATION_ABORTED;
}

}  // namespace

std::error_code prepare_listener(asio::ip::tcp::acceptor&) {
    // No option: Windows already refuses an address that another socket
    // holds, and lets a new listener bind over closing connections of an
    // earlier run. SO_EXCLUSIVEADDRUSE would refuse those for minutes;
    // SO_REUSEADDR would let a second socket take a port in use.
    return {};
}

AcceptedConnection::AcceptedConnection(AcceptedConnection&& other) noexcept
    : peer_(other.peer_), socket_(std::move(other.socket_)) {}

AcceptedConnection::~AcceptedConnection() = default;

std::error_code AcceptedConnection::adopt_into(Socket& socket) && {
    socket = std::move(*socket_);
    socket_.reset();
    return {};
}

Task<std::error_code> ConnectionSource::accept(asio::io_context& worker,
                                               AcceptedConnection& connection) {
    // The completion port completes each accept; the new socket is made on
    // the worker's loop as the accept starts.
    auto [ec, socket] =
        co_await listener_.async_accept(worker, connection.peer_, asio::as_tuple(asio::deferred));
    if (ec) co_return ec;
    connection.socket_.emplace(std::move(socket));
    co_return std::error_code();
}

int worker_loop_concurrency_hint() {
    return 1;
}

bool waits_for_readiness() {
    return false;
}

bool means_client_gone(const std::error_code& error) {
    if (!is_system_error(error)) return false;
    switch (error.value()) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET:
        case WSAESHUTDOWN:
        case WSAETIMEDOUT:
        case WSAENOTCONN:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case ERROR_NETNAME_DELETED:
        case ERROR_CONNECTION_ABORTED:
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_SEM_TIMEOUT:
        case ERROR_HOST_UNREACHABLE:
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_PORT_UNREACHABLE: return true;
        default: return false;
    }
}

bool means_reset(const std::error_code& error) {
    // A reset seen through the completion port arrives as "the network name
    // is no longer available".
    return is_system_error(error) &&
           (error.value() == WSAECONNRESET || error.value() == ERROR_NETNAME_DELETED);
}

bool means_bad_address(const std::error_code& error) {
    return is_system_error(error) && error.value() == WSAEFAULT;
}

int more_data_flag() {
    return 0;
}

void release_closed_socket_records(asio::io_context&) {}

Task<FileSendOutcome> send_file_body(Socket& socket, Handle file, std::uint64_t offset,
                                     std::uint64_t count, SendProgress& progress) {
    // TransmitFile takes under 2 GiB at a time; smaller pieces also report
    // progress (and so keep a send timeout fresh) on a slow client. Client
    // editions of Windows run two TransmitFile calls at once and queue the
    // rest; server editions have no such limit.
    constexpr std::uint64_t piece_limit = 16u << 20;
    HANDLE native_file = reinterpret_cast<HANDLE>(file.native());
    if (::GetFileType(native_file) != FILE_TYPE_DISK)
        co_return FileSendOutcome{FileSendOutcome::Kind::NoZeroCopy, {}};
    std::uint64_t sent_total = 0;
    while (sent_total < count) {
        const auto piece = static_cast<DWORD>(std::min(count - sent_total, piece_limit));
        progress.waiting();
        auto [ec, sent] = co_await async_transmit(socket, native_file, offset + sent_total, piece,
                                                  asio::as_tuple(asio::deferred));
        if (sent > 0) progress.sent(sent);
        sent_total += sent;
        if (ec) {
            std::error_code error = ec;
            const int code = error.value();
            if (sent_total == 0 && is_system_error(error) &&
                (code == WSAEOPNOTSUPP || code == ERROR_NOT_SUPPORTED ||
                 code == ERROR_INVALID_FUNCTION)) {
                co_return FileSendOutcome{FileSendOutcome::Kind::NoZeroCopy, error};
            }
            co_return FileSendOutcome{is_socket_error(error) ? FileSendOutcome::Kind::SocketFailed
                                                             : FileSendOutcome::Kind::FileFailed,
                                      error};
        }
        // TransmitFile stops at the end of the file without an error.
        if (sent < piece) co_return FileSendOutcome{FileSendOutcome::Kind::FileShrank, {}};
    }
    co_return FileSendOutcome{};
}

}  // namespace orvane::platform
