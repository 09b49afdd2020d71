// One task per accepted connection: reads HTTP/1.0 and HTTP/1.1 requests,
// hands each to the request handler and writes its response, until the client
// closes, a protocol error or a body failure ends the connection. Timeouts
// apply only where the configuration sets them (a head, an idle wait, a
// dropped body in all, a stalled write); the one limit always in force is on
// closing, where the client's last bytes are read and dropped for at most 2
// seconds. An error ending is logged once as a warning naming the client;
// nothing that happens here reaches the accept loop.
//
// An idle connection holds no read buffer: it waits for readability, borrows
// an 8 KiB buffer from its thread's pool to read a request, and gives it back
// once nothing more is buffered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "platform/socket_io.hpp"

namespace orvane {

// Decides the answer to one request: called on the connection's thread with
// views into its read buffer; it never fails and never touches the socket.
using RequestHandler =
    std::function<Response(const RequestHead& request, std::string_view peer_ip)>;

platform::Task<void> connection_task(platform::Socket socket, boost::asio::ip::tcp::endpoint peer,
                                     std::shared_ptr<const RequestHandler> handler);

}  // namespace orvane
