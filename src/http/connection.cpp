#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

#include "core/access_log.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "http/http_date.hpp"
#include "http/memory_release.hpp"
#include "http/read_buffer.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "platform/platform.hpp"
#include "platform/socket_io.hpp"

namespace orvane {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Task;
constexpr auto with_error =
    asio::as_tuple(asio::use_awaitable_t<asio::io_context::executor_type>());

// ---- The reason a connection ended with an error: a fixed text and its cause.

struct Failure {
    Failure() = default;
    Failure(std::string_view failure_text, std::error_code cause = {},
            std::string_view other_cause = {})
        : text(failure_text), os_error(cause), detail(other_cause) {}
    std::string_view text;
    std::error_code os_error;  // an operating-system cause, or none
    std::string_view detail;   // another cause, or empty
    explicit operator bool() const { return !text.empty(); }
};

constexpr std::string_view closed_early = "connection closed before message completed";

// File bodies up to this size are copied into the head buffer and sent with
// the head; larger ones are sent from the file without copying.
constexpr std::uint64_t small_body_limit = 16 * 1024;

// What a closing connection reads and drops of its client's last bytes, at
// most, whether or not timeouts are configured.
constexpr std::size_t drain_bytes = 1u << 20;
constexpr auto drain_time = std::chrono::seconds(2);

// ---- The connection.

enum class ReadOutcome { Data, Closed, Failed };

// What the connection is waiting for, which decides the timeout that applies.
enum class Wait : std::uint8_t {
    Idle,  // the next request's first bytes
    Head,  // the rest of a request head
    Body,  // request body bytes that are read and dropped
    Send,  // room to write a response
    Drain  // the client's last bytes before closing
};

using Clock = std::chrono::steady_clock;

class Connection {
public:
    Connection(platform::Socket socket, const tcp::endpoint& peer,
               std::shared_ptr<const RequestHandler> handler)
        : socket_(std::move(socket)), handler_(std::move(handler)) {
        std::string text = peer.address().to_string();
        text = text.substr(0, text.find('%'));  // no zone in the client's IP text
        peer_ip_length_ = static_cast<std::uint8_t>(std::min(text.size(), sizeof peer_ip_));
        std::memcpy(peer_ip_, text.data(), peer_ip_length_);
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        const TimeoutsConfig& timeouts = config().timeouts;
        if (timeouts.request_head != 0 || timeouts.keep_alive != 0 || timeouts.send != 0) {
            deadlines_ = std::make_unique<Deadlines>(socket_.get_executor(), timeouts);
        }
    }

    // The connection's whole task. Without timeouts it is the serving loop
    // itself, so that an idle connection keeps one frame of its own alive;
    // with them the loop runs beside a watchdog.
    static Task<void> run(std::unique_ptr<Connection> connection) {
        Connection& self = *connection;
        if (!self.deadlines_) return self.serve(std::move(connection));
        return run_watched(std::move(connection));
    }

private:
    static Task<void> run_watched(std::unique_ptr<Connection> connection) {
        using namespace asio::experimental::awaitable_operators;
        const LiveConnection live;
        co_await (connection->serve(nullptr) || connection->watchdog());
        if (connection->timed_out_ == Wait::Head) connection->answer_head_timeout();
        connection->report_failure();
    }

    std::string_view peer_ip() const { return {peer_ip_, peer_ip_length_}; }

    // Logs the connection's error once, as soon as the connection is known to
    // end. A timeout is the reason, whatever the cancelled wait reported.
    void report_failure() {
        Failure failure = failure_;
        switch (timed_out_.value_or(Wait::Drain)) {
            case Wait::Idle: failure = {"idle connection timed out"}; break;
            case Wait::Body: failure = {"request body timed out"}; break;
            case Wait::Head: failure = {"request head timed out"}; break;
            case Wait::Send: failure = {"response write timed out"}; break;
            case Wait::Drain: break;  // closing anyway: nothing more to say
        }
        if (!failure || failure_reported_) return;
        failure_reported_ = true;
        std::string cause;
        if (failure.os_error) {
            cause = ": " + os_error_debug(failure.os_error);
        } else if (!failure.detail.empty()) {
            cause = ": ";
            cause += failure.detail;
        }
        LOG_WARN("Failed to serve connection from \"", peer_ip(), "\": ", failure.text, cause);
    }

    // ---- Opt-in timeouts: a watchdog runs beside serve() and ends it, by
    // ending first, once the deadline of the current wait has passed. Waits
    // move the deadline through watch(); without timeouts there is no
    // watchdog and watch() does nothing.

    Task<void> watchdog() {
        for (;;) {
            if (deadlines_->current <= Clock::now()) break;
            deadlines_->timer.expires_at(deadlines_->current);
            // Cancelled when the deadline moves nearer, and when serve() ends.
            co_await deadlines_->timer.async_wait(with_error);
        }
        timed_out_ = waiting_for_;
    }

    // Sets the deadline of the wait about to begin.
    void watch(Wait wait) {
        waiting_for_ = wait;
        if (!deadlines_) return;
        const TimeoutsConfig& timeouts = deadlines_->timeouts;
        auto after = [](std::uint64_t seconds) {
            return seconds == 0 ? Clock::time_point::max()
                                : Clock::now() + std::chrono::seconds(seconds);
        };
        Clock::time_point deadline = Clock::time_point::max();
        switch (wait) {
            case Wait::Idle: deadline = after(timeouts.keep_alive); break;
            case Wait::Head: deadline = deadlines_->head; break;
            case Wait::Body: deadline = deadlines_->body; break;
            case Wait::Send: deadline = after(timeouts.send); break;
            case Wait::Drain: break;  // close_connection() bounds it itself
        }
        const bool nearer = deadline < deadlines_->current;
        deadlines_->current = deadline;
        if (nearer) deadlines_->timer.cancel();
    }

    // 408 with the fields of the other automatic answers and connection:
    // close, tried once: a client too slow to send its head gets no wait.
    void answer_head_timeout() {
        std::string& head = head_buffer();
        head.clear();
        head += "HTTP/1.1 ";
        append_status_line(head, 408);
        head += "connection: close\r\ncontent-length: 0\r\ndate: ";
        head += http_date_now();
        head += "\r\n\r\n";
        boost::system::error_code ignored;
        socket_.send(asio::buffer(head), 0, ignored);
        if (access_log::enabled()) {
            describe_unparsed_for_access_log();
            body_sent_ = 0;
            log_access(408);
        }
    }

    // The read of a connection that holds no buffer, through the event loop
    // into first_bytes_. Awaited as a deferred operation, it leaves no frame
    // of its own alive while the connection waits.
    auto read_first_bytes() {
        watch(waiting_for_);
        return socket_.async_read_some(asio::buffer(first_bytes_), asio::as_tuple(asio::deferred));
    }

    // Serves requests until the connection ends. Idle, the next request's
    // first bytes are awaited right here, while no request state and no
    // other frame is alive, which keeps an idle connection small. owner,
    // when given, is this connection: the loop is then its whole task, and
    // it reports the ending and frees the connection when it ends.
    Task<void> serve(std::unique_ptr<Connection> owner) {
        const LiveConnection live(owner != nullptr);
        for (;;) {
            // Each request starts after the loop's other ready work. That
            // gives a client that answers at once the time to have sent its
            // next request (the read then finds it instead of failing and
            // waiting for readiness), and keeps a client that pipelines
            // without end from holding its thread: the other connections and
            // the thread's gathered log lines get their turn between two of
            // its requests.
            waiting_for_ = Wait::Idle;
            co_await asio::post(socket_.get_executor(), asio::deferred);
            if (!buffer_.in_message()) {
                auto [ec, count] = co_await read_first_bytes();
                if (take_first_bytes(ec, count) != ReadOutcome::Data) break;
            }
            if (!co_await serve_request()) break;
        }
        if (owner) report_failure();
    }

    // Reads one request, answers it and skips its body; false when the
    // connection has ended.
    Task<bool> serve_request() {
        RequestParser parser;
        buffer_.start_message();
        if (deadlines_ && deadlines_->timeouts.request_head != 0) {
            deadlines_->head =
                Clock::now() + std::chrono::seconds(deadlines_->timeouts.request_head);
        }
        waiting_for_ = Wait::Head;
        ReadOutcome outcome = co_await read_head(parser);
        if (outcome == ReadOutcome::Closed) co_return false;
        if (outcome == ReadOutcome::Failed) {
            if (parse_status_ != 0) co_await answer_parse_failure();
            co_await close_connection(true);
            co_return false;
        }

        // Decided before the answer is written, so that the answer can say so.
        const Persistence after = parser.persistence();
        bool answered = co_await answer(parser, after.connection_field);
        if (!answered) co_return false;
        if (!parser.is_done()) {
            // A body announced along with a reason to close is not waited for.
            if (!after.keep_alive) {
                co_await close_connection(true);
                co_return false;
            }
            // The whole body counts against one deadline: a client that
            // trickles it a byte at a time gains nothing by each byte.
            if (deadlines_) {
                const TimeoutsConfig& timeouts = deadlines_->timeouts;
                const std::uint64_t seconds =
                    timeouts.keep_alive != 0 ? timeouts.keep_alive : timeouts.request_head;
                deadlines_->body = seconds == 0 ? Clock::time_point::max()
                                                : Clock::now() + std::chrono::seconds(seconds);
            }
            waiting_for_ = Wait::Body;
            ReadOutcome skipped = co_await discard_body(parser);
            if (skipped != ReadOutcome::Data) co_return false;
        }
        if (!after.keep_alive) {
            co_await close_connection(buffer_.in_message());
            co_return false;
        }
        if (!buffer_.in_message()) buffer_.release();
        co_return true;
    }

    // Hands the request to the handler and writes its answer; false when the
    // connection has ended.
    Task<bool> answer(const RequestParser& parser, std::string_view connection_field) {
        const RequestHead head = parser.head(buffer_.message_data());
        const bool head_only = head.method == "HEAD";
        const unsigned version = head.version;
        Response response = (*handler_)(head, peer_ip());
        if (access_log::enabled()) {
            describe_for_access_log({peer_ip(),
                                     head.method,
                                     head.target,
                                     head.version,
                                     {},
                                     head.referer,
                                     head.user_agent});
        }
        // The head's views end here: a grown buffer gives its room back
        // before the answer, which may take long, is written.
        buffer_.start_message();
        buffer_.shrink();
        bool ended = co_await write_response(response, version, connection_field, head_only);
        log_access(response.status);
        co_return !ended;
    }

    // Reads until parser holds a complete request head.
    Task<ReadOutcome> read_head(RequestParser& parser) {
        for (;;) {
            if (buffer_.held() && !buffer_.empty()) {
                boost::system::error_code ec;
                buffer_.consume(parser.put_bytes(buffer_.message_data(), buffer_.unread(), ec));
                if (!ec && parser.is_header_done()) co_return ReadOutcome::Data;
                if (ec && ec != boost::beast::http::error::need_more) {
                    ParseFailure parse = classify_parse_error(ec, buffer_.unread());
                    parse_status_ = parse.status;
                    failure_ = {parse.text};
                    co_return ReadOutcome::Failed;
                }
            }
            bool started = buffer_.in_message();
            ReadOutcome more = co_await fill();
            if (more == ReadOutcome::Closed && started) {
                failure_ = {closed_early};
                co_return ReadOutcome::Failed;
            }
            if (more != ReadOutcome::Data) co_return more;
        }
    }

    // Reads and drops the rest of a request body, keeping any pipelined bytes.
    Task<ReadOutcome> discard_body(RequestParser& parser) {
        for (;;) {
            if (!buffer_.empty()) {
                boost::system::error_code ec;
                buffer_.consume(parser.put_bytes(buffer_.message_data(), buffer_.unread(), ec));
                buffer_.start_message();  // body bytes are dropped as they are read
                if (ec && ec != boost::beast::http::error::need_more) {
                    failure_ = {"error reading a body from connection", {}, "invalid body framing"};
                    co_return ReadOutcome::Failed;
                }
                if (parser.is_done()) co_return ReadOutcome::Data;
                if (!ec && !buffer_.empty()) continue;
            }
            ReadOutcome more = co_await fill();
            if (more == ReadOutcome::Closed) failure_ = {closed_early};
            if (more != ReadOutcome::Data) co_return ReadOutcome::Failed;
        }
    }

    // Reads more bytes into the read buffer. An idle connection (no buffer
    // held) reads through the event loop into a few bytes of its own and
    // borrows a buffer only once bytes have come: the loop's read costs one
    // system call per request, where waiting for readability first would
    // cost two. While a request is under way the read is tried at once.
    Task<ReadOutcome> fill() {
        if (!buffer_.held()) {
            auto [ec, count] = co_await read_first_bytes();
            co_return take_first_bytes(ec, count);
        }
        for (;;) {
            std::span<char> space = buffer_.space();
            if (space.size() == 0) {
                // The buffer cannot grow: it has its largest size, or the
                // heads that all connections are reading hold the budget.
                parse_status_ = 431;
                failure_ = buffer_.capacity() < max_read_buffer
                               ? Failure{"message head is too large",
                                         {},
                                         "the memory budget for request heads is spent"}
                               : Failure{"message head is too large"};
                co_return ReadOutcome::Failed;
            }
            boost::system::error_code ec;
            std::size_t count = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (!buffer_.in_message()) {
                    buffer_.release();
                    ReadOutcome next = co_await fill();
                    co_return next;
                }
                watch(waiting_for_);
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
                co_return ReadOutcome::Data;
            }
            if (ec == asio::error::eof) co_return ReadOutcome::Closed;
            co_return read_failed(ec);
        }
    }

    // Moves what read_first_bytes brought into a borrowed buffer.
    ReadOutcome take_first_bytes(const boost::system::error_code& ec, std::size_t count) {
        if (ec == asio::error::eof) return ReadOutcome::Closed;
        if (ec) return read_failed(ec);
        buffer_.acquire();
        std::memcpy(buffer_.space().data(), first_bytes_.data(), count);
        buffer_.commit(count);
        return ReadOutcome::Data;
    }

    ReadOutcome read_failed(const std::error_code& error) {
        // A reset between requests is the client going away, not a failure.
        if (platform::means_reset(error) && buffer_.empty()) return ReadOutcome::Closed;
        failure_ = {"error reading from connection", error};
        return ReadOutcome::Failed;
    }

    Task<void> answer_parse_failure() {
        std::string& head = head_buffer();
        head.clear();
        head += "HTTP/1.1 ";
        append_status_line(head, parse_status_);
        head += "content-length: 0\r\ndate: ";
        head += http_date_now();
        head += "\r\n\r\n";
        if (access_log::enabled()) describe_unparsed_for_access_log();
        body_sent_ = 0;
        co_await send_all(head, {}, 0);
        log_access(parse_status_);
    }

    // ---- The access log: a request is described while its texts are alive
    // and recorded once its answer has left.

    void describe_for_access_log(const access_log::Request& request) {
        access_split_ = access_log::describe(access_line_, request, platform::wall_clock_seconds());
    }

    // A head that could not be parsed, or did not arrive, by its first line.
    void describe_unparsed_for_access_log() {
        std::string_view line = buffer_.held() ? buffer_.message() : std::string_view();
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        describe_for_access_log({peer_ip(), {}, {}, 11, line.substr(0, 8192), {}, {}});
    }

    void log_access(unsigned status) {
        if (!access_log::enabled()) return;
        access_log::record(access_line_, access_split_, status, body_sent_);
        // An idle connection keeps nothing of its last line (which a long
        // user agent can make hundreds of kilobytes long).
        std::string().swap(access_line_);
    }

    // Ends the connection. When the client may still be sending (bytes left
    // unread, or a request we stopped parsing), our side is shut for writing
    // first and the client's bytes are read and dropped, up to a bound in
    // bytes and in time (as a lingering close does), so that closing does not
    // reset the answer away before the client reads it, and a client that
    // keeps trickling bytes does not keep the connection.
    Task<void> close_connection(bool drain) {
        using namespace asio::experimental::awaitable_operators;
        if (timed_out_) co_return;  // run_watched() answers and reports a timeout
        report_failure();
        boost::system::error_code ec;
        if (drain) {
            socket_.shutdown(platform::Socket::shutdown_send, ec);
            Failure kept = failure_;
            waiting_for_ = Wait::Drain;
            asio::steady_timer limit(socket_.get_executor(), drain_time);
            if (!ec) co_await (drain_input() || limit.async_wait(with_error));
            failure_ = kept;
        }
        buffer_.release();
        socket_.close(ec);
    }

    // Reads and drops what the client sends, until it closes, fails or has
    // sent drain_bytes.
    Task<void> drain_input() {
        std::size_t drained = 0;
        while (drained < drain_bytes) {
            buffer_.acquire();
            buffer_.consume(buffer_.unread().size());
            buffer_.start_message();
            ReadOutcome more = co_await fill();
            if (more != ReadOutcome::Data) break;
            drained += buffer_.unread().size();
        }
    }

    static std::string& head_buffer() {
        thread_local std::string head = [] {
            std::string text;
            text.reserve(512);
            return text;
        }();
        return head;
    }

    static void append_status_line(std::string& head, unsigned status) {
        char digits[4];
        std::to_chars(digits, digits + 3, status);
        head.append(digits, 3);
        head.push_back(' ');
        head += reason_phrase(status);
        head += "\r\n";
    }

    // Writes the head and body; true when the connection must end (the
    // failure is recorded).
    Task<bool> write_response(Response& response, unsigned version,
                              std::string_view connection_field, bool head_only) {
        std::string& head = head_buffer();
        head.clear();
        head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        append_status_line(head, response.status);
        for (std::uint8_t i = 0; i < response.header_count; ++i) {
            for (char c : response.headers[i].name) {
                head.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
            }
            head += ": ";
            head += response.headers[i].value.view();
            head += "\r\n";
        }
        if (!connection_field.empty()) {
            head += "connection: ";
            head += connection_field;
            head += "\r\n";
        }
        if (!response.has_file_body() && !status_has_no_content(response.status)) {
            char digits[24];
            head += "content-length: ";
            head.append(
                digits,
                std::to_chars(digits, digits + sizeof digits, response.memory_body().size()).ptr);
            head += "\r\n";
        }
        head += "date: ";
        head += http_date_now();
        head += "\r\n\r\n";

        bool sent = false;
        body_sent_ = 0;
        if (head_only) {
            sent = co_await send_all(head, {}, 0);
        } else if (!response.has_file_body()) {
            sent = co_await send_all(head, response.memory_body(), 0);
            if (sent) body_sent_ = response.memory_body().size();
        } else if (FileBody& body = std::get<FileBody>(response.body);
                   body.count <= small_body_limit) {
            sent = co_await send_small_file_body(head, body);
            if (sent) body_sent_ = body.count;
        } else {
            sent = co_await send_all(head, {}, platform::more_data_flag());
            if (sent) sent = co_await send_file_body(body);  // counts body_sent_ as it goes
        }
        co_return !sent;
    }

    // A small body is read into the head buffer and leaves with the head in
    // one write: one packet, and a read is cheaper than a zero-copy send for
    // a few kilobytes. Nothing stays in memory beyond that write.
    Task<bool> send_small_file_body(std::string& head, FileBody& body) {
        if (const std::string* held = body.held_contents()) {
            // Kept by the open-file cache: sent from there, nothing read.
            bool sent =
                co_await send_all(head, std::string_view(*held).substr(body.offset, body.count), 0);
            co_return sent;
        }
        const std::size_t head_size = head.size();
        const auto count = static_cast<std::size_t>(body.count);
        head.resize(head_size + count);
        auto got = platform::read_at(body.handle(), head.data() + head_size, count, body.offset);
        head.resize(head_size + got.value);
        bool sent = co_await send_all(head, {}, 0);
        if (!sent) co_return false;
        if (got.error) {
            failure_ = {"error from user's Body stream", got.error};
            co_return false;
        }
        if (got.value < count) {
            failure_ = {"user body write aborted"};  // the file shrank since its length was read
            co_return false;
        }
        co_return true;
    }

    // Sends head then body; the fast path is one non-blocking gather write.
    // False when the connection failed (the failure is recorded).
    Task<bool> send_all(std::string_view head, std::string_view body, int flags) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
        boost::system::error_code ec;
        std::size_t sent = socket_.send(buffers, flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            sent = 0;
        }
        if (ec) co_return write_failed(ec);
        if (sent == head.size() + body.size()) co_return true;

        // The head lives in a per-thread buffer that other connections reuse
        // while this one waits, so keep a copy of what is left of it.
        std::string rest_of_head;
        if (sent < head.size()) rest_of_head.assign(head.substr(sent));
        std::string_view head_left = rest_of_head;
        std::string_view body_left = body.substr(sent > head.size() ? sent - head.size() : 0);
        while (!head_left.empty() || !body_left.empty()) {
            watch(Wait::Send);  // a send timeout counts from the last progress
            std::array<asio::const_buffer, 2> rest{
                asio::buffer(head_left.data(), head_left.size()),
                asio::buffer(body_left.data(), body_left.size())};
            auto [write_error, written] = co_await socket_.async_write_some(rest, with_error);
            if (write_error) co_return write_failed(write_error);
            const std::size_t from_head = std::min(written, head_left.size());
            head_left.remove_prefix(from_head);
            body_left.remove_prefix(written - from_head);
        }
        co_return true;
    }

    bool write_failed(const std::error_code& error) {
        failure_ = {"error writing a body to connection", error};
        return false;
    }

    // Streams count bytes of the file without copying them where the system
    // can, else through copy_file_body.
    Task<bool> send_file_body(FileBody& body) {
        // Arms the send timeout before each wait for room and counts the
        // bytes that left, once per piece.
        struct Progress final : platform::SendProgress {
            explicit Progress(Connection& owner) : connection(owner) {}
            void waiting() override { connection.watch(Wait::Send); }
            void sent(std::uint64_t bytes) override { connection.body_sent_ += bytes; }
            Connection& connection;
        };
        Progress progress(*this);
        const platform::FileSendOutcome outcome = co_await platform::send_file_body(
            socket_, body.handle(), body.offset, body.count, progress);
        switch (outcome.kind) {
            case platform::FileSendOutcome::Kind::Sent: co_return true;
            case platform::FileSendOutcome::Kind::SocketFailed:
                co_return write_failed(outcome.error);
            case platform::FileSendOutcome::Kind::FileFailed:
                failure_ = {"error from user's Body stream", outcome.error};
                co_return false;
            case platform::FileSendOutcome::Kind::FileShrank:
                failure_ = {"user body write aborted"};  // the file shrank while being sent
                co_return false;
            case platform::FileSendOutcome::Kind::NoZeroCopy: break;
        }
        bool copied = co_await copy_file_body(body);
        co_return copied;
    }

    // The portable path: reads the file in 4,096-byte pieces and writes each.
    Task<bool> copy_file_body(FileBody& body) {
        auto chunk = std::make_unique<char[]>(4096);
        std::uint64_t offset = body.offset;
        std::uint64_t remaining = body.count;
        while (remaining > 0) {
            auto got = platform::read_at(
                body.handle(), chunk.get(),
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 4096)), offset);
            if (got.error) {
                failure_ = {"error from user's Body stream", got.error};
                co_return false;
            }
            if (got.value == 0) {
                failure_ = {"user body write aborted"};
                co_return false;
            }
            watch(Wait::Send);
            auto [ec, written] = co_await asio::async_write(
                socket_, asio::buffer(chunk.get(), got.value), with_error);
            if (ec) co_return write_failed(ec);
            offset += written;
            remaining -= written;
            body_sent_ += written;
        }
        co_return true;
    }

    platform::Socket socket_;
    std::shared_ptr<const RequestHandler> handler_;
    // The watchdog's state, made only with a timeout on.
    struct Deadlines {
        Deadlines(const asio::any_io_executor& executor, const TimeoutsConfig& limits)
            : timer(executor), timeouts(limits) {}
        asio::steady_timer timer;
        TimeoutsConfig timeouts;
        Clock::time_point current = Clock::time_point::max();  // of the wait under way
        Clock::time_point head = Clock::time_point::max();     // of the request head being read
        Clock::time_point body = Clock::time_point::max();     // of the body being dropped
    };
    std::unique_ptr<Deadlines> deadlines_;
    Wait waiting_for_ = Wait::Idle;
    std::optional<Wait> timed_out_;  // the wait that outlived its deadline
    std::uint64_t body_sent_ = 0;    // body bytes of the current answer that have left
    std::string access_line_;        // the current request's access-log parts
    std::size_t access_split_ = 0;
    ReadBuffer buffer_;
    Failure failure_;
    unsigned parse_status_ = 0;
    bool failure_reported_ = false;
    std::array<char, 256> first_bytes_;  // an idle connection's read lands here
    char peer_ip_[46];
    std::uint8_t peer_ip_length_ = 0;
};

}  // namespace

Task<void> connection_task(platform::Socket socket, tcp::endpoint peer,
                           std::shared_ptr<const RequestHandler> handler) {
    return Connection::run(
        std::make_unique<Connection>(std::move(socket), peer, std::move(handler)));
}

}  // namespace orvane
