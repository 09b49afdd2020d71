// Tasks of their own on an event loop, started without co_spawn. co_spawn
// runs each task under an entry coroutine of its own (two work guards, a
// dispatch, a completion handler: about 270 bytes, and some 900
// instructions a start). A connection without timeouts starts a task for
// each request that it reads after waiting idle (connection.hpp), so its
// tasks are RootTasks instead: coroutines that Asio's runtime runs as the
// bottom frame of a task, which start_task starts at once.
//
// A RootTask is awaited by nothing: an exception that leaves it would leave
// start_task and the event loop, so it catches its own.
//
// This, platform/posix/closed_socket_records.cpp and adopted_sockets.cpp are
// the code that depends on Asio's internals (here awaitable_thread and its
// entry point, as Boost 1.81 has them): an upgrade that changes them fails to
// compile here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane {

using RootTask = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point,
                                        boost::asio::io_context::executor_type>;

// Runs task on the calling thread until its first wait. Call it on the
// thread that runs executor's loop.
inline void start_task(RootTask task, const boost::asio::io_context::executor_type& executor) {
    boost::asio::detail::awaitable_thread<boost::asio::io_context::executor_type>(std::move(task),
                                                                                  executor, {}, {})
        .launch();
}

}  // namespace orvane
