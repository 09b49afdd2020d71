// Serves an accepted connection: reads HTTP/1.0 and HTTP/1.1 requests one
// at a time, hands each head to the request handler, has the response writer
// send its answer, drops the request's body and goes on with the next request
// while the connection is kept alive. It ends when the client closes, a head
// cannot be read (answered 400, 414 or 431 first), an answer or a body fails,
// or a deadline passes (see deadlines.hpp: each timeout only where it is
// given; a head that timed out is answered 408 first). Closing while the
// client may still be sending, it shuts its side and reads and drops the
// client's last bytes, at most 1 MiB for at most 2 seconds, timeouts or not.
// Once a graceful stop has begun (stopping.hpp) it ends instead of waiting
// for another request, and closes after the answer it is giving.
// An error ending is logged once as a warning naming the client (see
// connection_failure.hpp); nothing that happens here reaches the accept loop.
//
// An idle connection holds no read buffer: it waits in a read of a few bytes
// of its own, borrows an 8 KiB buffer from its thread's pool to read a
// request, and gives it back once nothing more is buffered. Without timeouts
// it holds no task either, so no coroutine frame: between requests (and
// before the first) the event loop's read owns the connection, and a task is
// started for the request whose bytes came; its state and that read's
// operation take about 800 bytes. With timeouts one task serves the
// connection from start to end, beside a watchdog.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "http/deadlines.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "platform/socket_io.hpp"

namespace orvane {

// Decides the answer to one request: called on the connection's thread with
// views into its read buffer; it never fails and never touches the socket.
using RequestHandler =
    std::function<Response(const RequestHead& request, std::string_view peer_ip)>;

// Asked before the handler, when a binding has one (password access): an
// answer it gives (a refusal) is sent in place of the handler's. It may
// suspend the connection's task while slow work runs away from the event
// loop; the request's views stay valid until it returns.
using AccessCheck = std::function<platform::Task<std::optional<Response>>(
    const RequestHead& request, std::string_view peer_ip)>;

// Serves socket, accepted from peer, on the thread whose event loop owns the
// socket, until the connection ends; called on any thread, it returns at
// once. access_check may be nullptr: every request goes to the handler.
void start_connection(platform::Socket socket, boost::asio::ip::tcp::endpoint peer,
                      std::shared_ptr<const RequestHandler> handler, const Timeouts& timeouts,
                      std::shared_ptr<const AccessCheck> access_check = nullptr);

}  // namespace orvane
