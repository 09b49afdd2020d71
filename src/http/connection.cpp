#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <tuple>

#include "http/access_entry.hpp"
#include "http/connection_failure.hpp"
#include "http/http_date.hpp"
#include "http/memory_release.hpp"
#include "http/peer_ip.hpp"
#include "http/read_buffer.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"
#include "http/stopping.hpp"
#include "http/task_start.hpp"

namespace orvane {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Task;
constexpr auto with_error =
    asio::as_tuple(asio::use_awaitable_t<asio::io_context::executor_type>());

// What a closing connection reads and drops of its client's last bytes, at
// most, whether or not timeouts are configured.
constexpr std::size_t drain_bytes = 1u << 20;
constexpr auto drain_time = std::chrono::seconds(2);

// How a read ended: bytes came, the client closed, or it failed.
struct ReadResult {
    enum Kind : std::uint8_t { Data, Closed, Failed };
    Kind kind = Data;
    std::uint16_t answer = 0;  // Failed: the status of the automatic answer, or 0 for none
    Failure failure;           // Failed: why

    static ReadResult closed() { return {Closed, 0, {}}; }
    static ReadResult failed(const Failure& failure, std::uint16_t answer = 0) {
        return {Failed, answer, failure};
    }
};

// Memory inside a connection for the event loop's operations of its idle
// wait: the read, and the turn of the loop before it. One of them is pending
// at a time, and Asio frees an operation's memory before it calls the
// handler, so each uses the same bytes; otherwise the read, which lasts as
// long as the connection is idle, would take a block that the thread
// recycles, often one made for something larger. An operation that does not
// fit (another platform's) takes the heap.
class OperationMemory {
public:
    template <class T>
    T* take(std::size_t count) {
        const std::size_t size = count * sizeof(T);
        if (taken_ || size > sizeof bytes_ || alignof(T) > alignof(OperationMemory)) {
            return static_cast<T*>(::operator new(size));
        }
        taken_ = true;
        return reinterpret_cast<T*>(bytes_);
    }
    void give_back(void* memory) {
        if (memory != bytes_) {
            ::operator delete(memory);
            return;
        }
        taken_ = false;
    }

private:
    // With Boost 1.81 the read takes 128 bytes on Linux, 112 on Windows.
    alignas(8) unsigned char bytes_[128];
    bool taken_ = false;
};

// The allocator that the handlers of an idle wait bring along.
template <class T>
struct OperationAllocator {
    using value_type = T;
    explicit OperationAllocator(OperationMemory& place) : memory(&place) {}
    template <class U>
    OperationAllocator(const OperationAllocator<U>& other) : memory(other.memory) {}
    T* allocate(std::size_t count) { return memory->take<T>(count); }
    void deallocate(T* pointer, std::size_t) { memory->give_back(pointer); }
    template <class U>
    bool operator==(const OperationAllocator<U>& other) const {
        return memory == other.memory;
    }
    OperationMemory* memory;
};

class Connection {
public:
    Connection(platform::Socket socket, const tcp::endpoint& peer,
               std::shared_ptr<const RequestHandler> handler, const Timeouts& timeouts,
               std::shared_ptr<const AccessCheck> access_check)
        : socket_(std::move(socket)),
          handler_(std::move(handler)),
          access_check_(std::move(access_check)) {
        peer_ip_length_ = static_cast<std::uint8_t>(write_peer_ip(peer.address(), peer_ip_));
        // A socket the accept loop made on POSIX is non-blocking already.
        if (!socket_.non_blocking()) {
            boost::system::error_code ignored;
            socket_.non_blocking(true, ignored);
        }
        if (timeouts.any())
            watchdog_ = std::make_unique<Watchdog>(socket_.get_executor(), timeouts);
    }
    // Out of line: the handlers that own an idle connection are moved, and
    // the emptied ones destroyed, several times per request, and with the
    // whole destructor inlined each of those would be a call.
    [[gnu::noinline]] ~Connection();

    // Starts serving, on the connection's thread. Without timeouts the
    // connection waits for its first request as an idle one does; with them
    // one task serves it to the end, its loop beside a watchdog.
    static void start(std::unique_ptr<Connection> connection) {
        if (!connection->watchdog_) {
            wait_for_request(std::move(connection));
            return;
        }
        const auto executor = connection->socket_.get_executor();
        start_task(run_watched(std::move(connection)), executor);
    }

private:
    static RootTask run_watched(std::unique_ptr<Connection> connection) {
        using namespace asio::experimental::awaitable_operators;
        try {
            Watchdog& watchdog = *connection->watchdog_;
            const auto first = co_await (connection->serve_watched() || watchdog.run());
            if (first.index() == 0) co_return;  // serve_watched() ended on its own and said why
            // serve_watched() has left answering, reporting and closing to this place.
            const Wait wait = *watchdog.timed_out();
            if (wait == Wait::Head) connection->answer_head_timeout();
            log_failure(connection->peer_ip(), timeout_failure(wait));
        } catch (...) {
            // It ends this connection only: the frame that owns it goes.
        }
    }

    std::string_view peer_ip() const { return {peer_ip_, peer_ip_length_}; }

    void enter(Wait stage) {
        if (watchdog_) watchdog_->enter(stage);
    }
    void wait_begins() {
        if (watchdog_) watchdog_->wait_begins();
    }
    bool timed_out() const { return watchdog_ && watchdog_->timed_out(); }

    // The read of a connection that holds no buffer, through the event loop
    // into first_bytes_. Awaited as a deferred operation, it leaves no frame
    // of its own alive while the connection waits.
    auto read_first_bytes() {
        wait_begins();
        idle_wait_.enter();
        return socket_.async_read_some(asio::buffer(first_bytes_), asio::as_tuple(asio::deferred));
    }

    // The next request starts after the loop's other ready work: a client
    // that pipelines without end does not hold its thread, the other
    // connections and the thread's gathered log lines get their turn between
    // two of its requests. Before a read, this also gives a client that
    // answers at once the time to have sent its next request, which the
    // read then finds instead of failing and waiting for readiness.
    auto next_turn() { return asio::post(socket_.get_executor(), asio::deferred); }

    // An idle connection without a watchdog has no task: the event loop's
    // read of the next request's first bytes owns it (the read's operation
    // kept inside the connection), and once the bytes have come its handler
    // starts a task that serves requests until the connection is idle again.
    static void wait_for_request(std::unique_ptr<Connection> connection) {
        Connection& self = *connection;
        if (stop_begun()) {
            self.close({});
            return;
        }
        self.idle_wait_.enter();
        self.socket_.async_read_some(
            asio::buffer(self.first_bytes_),
            asio::bind_allocator(
                OperationAllocator<void>(self.read_operation_),
                [connection = std::move(connection)](const boost::system::error_code& ec,
                                                     std::size_t count) mutable {
                    wait_ended(std::move(connection), ec, count);
                }));
    }

    // wait_for_request's read has ended: with a request's first bytes, or
    // with the client gone, a failure or the stop.
    static void wait_ended(std::unique_ptr<Connection>&& connection,
                           const boost::system::error_code& ec, std::size_t count) {
        try {
            if (!connection->start_request(ec, count)) return;
            const auto executor = connection->socket_.get_executor();
            start_task(serve_from_wait(std::move(connection)), executor);
        } catch (...) {
            // It ends this connection only, as in its task.
        }
    }

    // wait_for_request, from the next turn of the loop (see next_turn).
    static void wait_after_this_turn(std::unique_ptr<Connection> connection) {
        Connection& self = *connection;
        asio::post(asio::bind_executor(
            self.socket_.get_executor(),
            asio::bind_allocator(OperationAllocator<void>(self.read_operation_),
                                 [connection = std::move(connection)]() mutable {
                                     wait_for_request(std::move(connection));
                                 })));
    }

    // The task that wait_for_request's handler starts with a request's first
    // bytes: serves requests until the connection ends, or until nothing
    // more is buffered and the connection waits again, with no task.
    static RootTask serve_from_wait(std::unique_ptr<Connection> connection) {
        Connection& self = *connection;
        try {
            while (co_await self.serve_request()) {
                if (!self.buffer_.in_message()) {
                    wait_after_this_turn(std::move(connection));
                    co_return;
                }
                co_await self.next_turn();
            }
        } catch (...) {
            // It ends this connection only: the frame that owns it goes.
        }
    }

    // With a watchdog: serves requests until the connection ends, awaiting
    // each next request right here, while no request state and no other
    // frame is alive. This frame holds as little as it can; the steps that
    // end the connection happen in the frames of a request.
    Task<void> serve_watched() {
        for (;;) {
            if (!buffer_.in_message()) {
                if (stop_begun()) {
                    close({});
                    co_return;
                }
                auto [ec, count] = co_await read_first_bytes();
                if (!start_request(ec, count)) co_return;
            }
            if (!co_await serve_request()) co_return;
            enter(Wait::Idle);
            co_await next_turn();
        }
    }

    // Moves the first bytes of a request into a borrowed buffer; false when
    // the connection has ended instead.
    bool start_request(const boost::system::error_code& ec, std::size_t count) {
        const ReadResult first = take_first_bytes(ec, count);
        if (first.kind == ReadResult::Data) return true;
        close(first.failure);
        return false;
    }

    // Reads one request, has it answered and drops its body; false when the
    // connection has ended.
    Task<bool> serve_request() {
        RequestParser parser;
        buffer_.start_message();
        enter(Wait::Head);
        ReadResult read = co_await read_head(parser);
        if (read.kind != ReadResult::Data) {
            co_await end_without_head(read);
            co_return false;
        }

        // Decided before the answer is written, so that the answer can say so.
        const Persistence persistence = stopping_persistence(parser.persistence());
        if (!co_await answer(parser, persistence.connection_field)) co_return false;

        if (!parser.is_done()) {
            // A body announced along with a reason to close is not waited for.
            if (!persistence.keep_alive) {
                co_await drain_and_close({});
                co_return false;
            }
            enter(Wait::Body);
            read = co_await discard_body(parser);
            if (read.kind != ReadResult::Data) {
                close(read.failure);
                co_return false;
            }
        }
        // A stop that began during the answer closes the connection too.
        if (!persistence.keep_alive || stop_begun()) {
            if (buffer_.in_message()) {
                co_await drain_and_close({});
            } else {
                close({});
            }
            co_return false;
        }
        if (!buffer_.in_message()) buffer_.release();
        co_return true;
    }

    // Once the stop has begun, the answer is the connection's last: an
    // HTTP/1.1 answer says connection: close, an HTTP/1.0 one leaves out its
    // keep-alive.
    static Persistence stopping_persistence(Persistence persistence) {
        if (!persistence.keep_alive || !stop_begun()) return persistence;
        return {false, persistence.connection_field == "keep-alive" ? "" : "close"};
    }

    // An answer on its way: what is sent, how, and what the access log says
    // of it.
    struct Answer {
        Response response;
        AccessEntry access;
        HeadContext context;
    };

    // Hands the request to the handler, or first to the access check when the
    // binding has one (whose refusal is then the answer), and has the answer
    // sent; false when that failed and the connection has ended. Without a
    // check the answer is made by plain calls: every coroutine frame of a
    // request then stays small enough for the event loop to reuse.
    Task<bool> answer(const RequestParser& parser, std::string_view connection_field) {
        if (access_check_) co_return co_await answer_checked(parser, connection_field);
        Answer answer = handled(parser, connection_field);
        co_return co_await send(answer);
    }

    Answer handled(const RequestParser& parser, std::string_view connection_field) {
        const RequestHead head = parser.head(buffer_.message_data());
        Answer answer{(*handler_)(head, peer_ip()), {}, {}};
        describe(answer, head, connection_field);
        return answer;
    }

    Task<bool> answer_checked(const RequestParser& parser, std::string_view connection_field) {
        const RequestHead head = parser.head(buffer_.message_data());
        std::optional<Response> refusal = co_await (*access_check_)(head, peer_ip());
        Answer answer{refusal ? std::move(*refusal) : (*handler_)(head, peer_ip()), {}, {}};
        describe(answer, head, connection_field);
        co_return co_await send(answer);
    }

    // What answer needs of the request's texts, taken while they are alive.
    void describe(Answer& answer, const RequestHead& head, std::string_view connection_field) {
        answer.access.describe(peer_ip(), head);
        answer.context = {head.version, connection_field, http_date_now(), head.method == "HEAD"};
    }

    Task<bool> send(Answer& answer) {
        // The head's views end here: a grown buffer gives its room back
        // before the answer, which may take long, is written.
        buffer_.start_message();
        buffer_.shrink();
        ResponseWriter writer(socket_, watchdog_.get());
        const Failure unsent = co_await writer.send(answer.response, answer.context);
        answer.access.record(answer.response.status, writer.body_sent());
        if (!unsent) co_return true;
        close(unsent);
        co_return false;
    }

    // The bytes received of the current message, for the access log.
    std::string_view received() const {
        return buffer_.held() ? buffer_.message() : std::string_view();
    }

    // Ends the connection when no whole head came: the client closed, or the
    // head could not be read, which is answered when it has an automatic
    // answer (and when that cannot be sent, that is what is reported).
    Task<void> end_without_head(const ReadResult& read) {
        if (read.kind == ReadResult::Closed) {
            close({});
            co_return;
        }
        Failure failure = read.failure;
        if (read.answer != 0) {
            AccessEntry access;
            access.describe_unreadable(peer_ip(), received());
            const AutomaticAnswer answer = automatic_answer(read.answer, http_date_now());
            ResponseWriter writer(socket_, watchdog_.get());
            if (Failure unsent = co_await writer.send(answer.response, answer.head)) {
                failure = unsent;
            }
            access.record(read.answer, writer.body_sent());
        }
        co_await drain_and_close(failure);
    }

    // Tried once: a client too slow to send its head gets no wait.
    void answer_head_timeout() {
        const AutomaticAnswer answer = automatic_answer(408, http_date_now());
        ResponseWriter(socket_, nullptr).send_once(answer.response, answer.head);
        AccessEntry access;
        access.describe_unreadable(peer_ip(), received());
        access.record(408, 0);
    }

    // Reads until parser holds a complete request head.
    Task<ReadResult> read_head(RequestParser& parser) {
        for (;;) {
            if (buffer_.held() && !buffer_.empty()) {
                boost::system::error_code ec;
                buffer_.consume(parser.put_bytes(buffer_.message_data(), buffer_.unread(), ec));
                if (!ec && parser.is_header_done()) co_return ReadResult{};
                if (ec && ec != boost::beast::http::error::need_more) {
                    const ParseFailure parse = classify_parse_error(ec, buffer_.unread());
                    co_return ReadResult::failed({parse.text},
                                                 static_cast<std::uint16_t>(parse.status));
                }
            }
            const bool started = buffer_.in_message();
            const ReadResult more = co_await fill();
            if (more.kind == ReadResult::Closed && started) {
                co_return ReadResult::failed({failure_text::closed_early});
            }
            if (more.kind != ReadResult::Data) co_return more;
        }
    }

    // Reads and drops the rest of a request body, keeping any pipelined bytes.
    Task<ReadResult> discard_body(RequestParser& parser) {
        for (;;) {
            if (!buffer_.empty()) {
                boost::system::error_code ec;
                buffer_.consume(parser.put_bytes(buffer_.message_data(), buffer_.unread(), ec));
                buffer_.start_message();  // body bytes are dropped as they are read
                if (ec && ec != boost::beast::http::error::need_more) {
                    co_return ReadResult::failed(
                        {failure_text::body_read_error, {}, failure_text::body_framing});
                }
                if (parser.is_done()) co_return ReadResult{};
                if (!ec && !buffer_.empty()) continue;
            }
            const ReadResult more = co_await fill();
            if (more.kind == ReadResult::Closed) {
                co_return ReadResult::failed({failure_text::closed_early});
            }
            if (more.kind != ReadResult::Data) co_return more;
        }
    }

    // Reads more bytes into the read buffer. An idle connection (no buffer
    // held) reads through the event loop into a few bytes of its own and
    // borrows a buffer only once bytes have come: the loop's read costs one
    // system call per request, where waiting for readability first would
    // cost two. While a request is under way the read is tried at once.
    Task<ReadResult> fill() {
        for (;;) {
            if (!buffer_.held()) {
                if (stop_begun()) co_return ReadResult::closed();
                auto [ec, count] = co_await read_first_bytes();
                co_return take_first_bytes(ec, count);
            }
            std::span<char> space = buffer_.space();
            if (space.size() == 0) {
                // The buffer cannot grow: it has its largest size, or the
                // heads that all connections are reading hold the budget.
                co_return ReadResult::failed(
                    buffer_.capacity() < max_read_buffer
                        ? Failure{failure_text::head_too_large, {}, failure_text::head_budget_spent}
                        : Failure{failure_text::head_too_large},
                    431);
            }
            boost::system::error_code ec;
            std::size_t count = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (!buffer_.in_message()) {
                    buffer_.release();  // and wait as an idle connection does
                    continue;
                }
                wait_begins();
                if (platform::waits_for_readiness()) {
                    auto [wait_error] =
                        co_await socket_.async_wait(platform::Socket::wait_read, with_error);
                    if (wait_error) co_return read_failed(wait_error);
                    continue;
                }
                // Where the loop completes operations instead, the read
                // itself is what waits.
                std::tie(ec, count) = co_await socket_.async_read_some(
                    asio::buffer(space.data(), space.size()), with_error);
            }
            if (!ec) {
                buffer_.commit(count);
                co_return ReadResult{};
            }
            if (ec == asio::error::eof) co_return ReadResult::closed();
            co_return read_failed(ec);
        }
    }

    // Moves what read_first_bytes brought into a borrowed buffer.
    ReadResult take_first_bytes(const boost::system::error_code& ec, std::size_t count) {
        idle_wait_.leave();
        if (ec == asio::error::eof) return ReadResult::closed();
        // end_idle_waits() cancelled the wait: the stop closes it quietly.
        if (ec == asio::error::operation_aborted && stop_begun()) return ReadResult::closed();
        if (ec) return read_failed(ec);
        buffer_.acquire();
        std::memcpy(buffer_.space().data(), first_bytes_.data(), count);
        buffer_.commit(count);
        return {};
    }

    ReadResult read_failed(const std::error_code& error) {
        // A reset between requests is the client going away, not a failure.
        if (platform::means_reset(error) && buffer_.empty()) return ReadResult::closed();
        return ReadResult::failed({failure_text::read_error, error});
    }

    // Ends the connection: logs why, when it ends with an error, as soon as
    // that is known, then closes. After a timeout run_watched() does both,
    // with the socket still open for a 408.
    void close(const Failure& failure) {
        if (timed_out()) return;
        log_failure(peer_ip(), failure);
        buffer_.release();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // Ends the connection while the client may still be sending (bytes left
    // unread, or a request we stopped parsing): our side is shut for writing
    // and the client's bytes are read and dropped, up to a bound in bytes
    // and in time (as a lingering close does), so that closing does not
    // reset the answer away before the client reads it, and a client that
    // keeps trickling bytes does not keep the connection.
    Task<void> drain_and_close(Failure failure) {
        using namespace asio::experimental::awaitable_operators;
        if (timed_out()) co_return;
        log_failure(peer_ip(), failure);
        enter(Wait::Drain);
        boost::system::error_code ec;
        socket_.shutdown(platform::Socket::shutdown_send, ec);
        if (!ec) {
            asio::steady_timer limit(socket_.get_executor(), drain_time);
            co_await (drain_input() || limit.async_wait(with_error));
        }
        close({});
    }

    // Reads and drops what the client sends, until it closes, fails or has
    // sent drain_bytes.
    Task<void> drain_input() {
        std::size_t drained = 0;
        while (drained < drain_bytes) {
            buffer_.acquire();
            buffer_.consume(buffer_.unread().size());
            buffer_.start_message();
            if ((co_await fill()).kind != ReadResult::Data) break;
            drained += buffer_.unread().size();
        }
    }

    platform::Socket socket_;
    [[no_unique_address]] OpenConnection open_;
    const LiveConnection live_;  // made on the connection's thread
    IdleWait idle_wait_{[](void* connection) {
                            boost::system::error_code ignored;
                            static_cast<Connection*>(connection)->socket_.cancel(ignored);
                        },
                        this};
    std::shared_ptr<const RequestHandler> handler_;
    std::shared_ptr<const AccessCheck> access_check_;  // nullptr: none
    std::unique_ptr<Watchdog> watchdog_;               // made only with a timeout on
    ReadBuffer buffer_;
    std::array<char, 256> first_bytes_;  // an idle connection's read lands here
    OperationMemory read_operation_;     // and its operation is kept here
    char peer_ip_[46];
    std::uint8_t peer_ip_length_ = 0;
};

Connection::~Connection() = default;

}  // namespace

void start_connection(platform::Socket socket, tcp::endpoint peer,
                      std::shared_ptr<const RequestHandler> handler, const Timeouts& timeouts,
                      std::shared_ptr<const AccessCheck> access_check) {
    const auto executor = socket.get_executor();
    // Made on its own thread, which counts it as live and knows its idle
    // waits. The turn of the loop this takes also gives the client the time
    // to have sent its first request before the first read.
    asio::post(executor, [socket = std::move(socket), peer, handler = std::move(handler), timeouts,
                          access_check = std::move(access_check)]() mutable {
        Connection::start(std::make_unique<Connection>(std::move(socket), peer, std::move(handler),
                                                       timeouts, std::move(access_check)));
    });
}

}  // namespace orvane
