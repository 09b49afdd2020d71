// Releasing the records Asio's epoll reactor keeps of closed sockets
// (release_closed_socket_records, socket_io.hpp). Nothing public empties
// them, so this file reaches into the reactor's private members; with
// adopted_sockets.cpp and http/task_start.hpp it is the only code that
// depends on Asio's internals, and a Boost upgrade that changes them fails to
// compile here.
#include <boost/asio/io_context.hpp>
#include <utility>

#include "platform/socket_io.hpp"

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#endif

namespace orvane::platform {

namespace asio = boost::asio;

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
namespace {

// Asio's epoll reactor makes a record (a descriptor_state) for every socket
// and keeps the records of closed sockets on a free list for later sockets;
// the list is only emptied when the reactor goes. After a burst of N
// connections, N records stay, scattered between the memory that the
// connections freed, so that no page around them can go back to the system.
// Nothing public empties that list. An explicit instantiation may name
// private members (access checks do not apply to its arguments), so each
// Reach below hands out a pointer to one of them through a friend function.
template <class Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type member(Tag) { return Member; }
};

using Reactor = asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using RecordPool = asio::detail::object_pool<Record>;

struct PoolOf {
    using type = RecordPool Reactor::*;
    friend type member(PoolOf);
};
struct PoolLock {
    using type = asio::detail::conditionally_enabled_mutex Reactor::*;
    friend type member(PoolLock);
};
struct FreeList {
    using type = Record* RecordPool::*;
    friend type member(FreeList);
};
template struct Reach<PoolOf, &Reactor::registered_descriptors_>;
template struct Reach<PoolLock, &Reactor::registered_descriptors_mutex_>;
template struct Reach<FreeList, &RecordPool::free_list_>;

}  // namespace

void release_closed_socket_records(asio::io_context& loop) {
    if (!asio::has_service<Reactor>(loop)) return;
    Reactor& reactor = asio::use_service<Reactor>(loop);
    Record* records = nullptr;
    {
        // The list's own lock, which Asio keeps under every concurrency
        // hint: a socket registered from another thread takes its record
        // from the list.
        asio::detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*member(PoolLock{}));
        records = std::exchange((reactor.*member(PoolOf{})).*member(FreeList{}), nullptr);
    }
    while (records != nullptr) {
        Record* next = asio::detail::object_pool_access::next(records);
        asio::detail::object_pool_access::destroy(records);
        records = next;
    }
}
#else
void release_closed_socket_records(asio::io_context&) {}
#endif

}  // namespace orvane::platform
