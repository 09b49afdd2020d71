// Making an accepted descriptor a connection's socket
// (AcceptedConnection::adopt_into, socket_io.hpp). Asio offers no public way
// to tell a socket it is handed what it needs to know: that the descriptor
// is non-blocking already and that nothing duplicates it. So this file
// reaches one private member of Asio's socket, as closed_socket_records.cpp
// does of its reactor; a Boost upgrade that changes it fails to compile here.
#include <unistd.h>

#include <boost/asio/detail/io_object_impl.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <utility>

#include "platform/socket_io.hpp"

namespace orvane::platform {

namespace asio = boost::asio;

namespace {

// Asio keeps what it knows of a socket's descriptor in state bits. A socket
// that assign() is handed is taken for a blocking one that may have been
// dup()ed: the first non-blocking use would cost an ioctl, and closing it an
// explicit removal from the epoll set, which the system does by itself when
// the last descriptor of a socket closes. An accept4 descriptor is neither:
// it is non-blocking from the start, and the program never duplicates one
// (nor forks, and it is closed on exec). An explicit instantiation may name
// private members (access checks do not apply to its arguments), so Reach
// hands out a pointer to the socket's implementation through a friend.
template <class Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type member(Tag) { return Member; }
};

using SocketBase = asio::basic_socket<asio::ip::tcp, asio::io_context::executor_type>;
using SocketImplementation =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                 asio::io_context::executor_type>;

struct ImplementationOf {
    using type = SocketImplementation SocketBase::*;
    friend type member(ImplementationOf);
};
template struct Reach<ImplementationOf, &SocketBase::impl_>;

}  // namespace

std::error_code AcceptedConnection::adopt_into(Socket& socket) && {
    const int descriptor = static_cast<int>(std::exchange(descriptor_, invalid_handle).native());
    boost::system::error_code ec;
    socket.assign(peer_.protocol(), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        return ec;
    }
    namespace ops = asio::detail::socket_ops;
    ops::state_type& state = (socket.*member(ImplementationOf{})).get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
    return {};
}

}  // namespace orvane::platform
