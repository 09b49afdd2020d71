#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

#include "http_date.hpp"
#include "logging.hpp"
#include "os_error.hpp"
#include "request_handler.hpp"
#include "responses.hpp"

namespace orvane {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// ---- Limits of our own, reported through the parser's error channel.

enum class LimitError { uri_too_long = 1, too_many_fields };

class LimitCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "request limits"; }
    std::string message(int value) const override {
        switch (static_cast<LimitError>(value)) {
            case LimitError::uri_too_long: return "URI too long";
            case LimitError::too_many_fields: return "too many header fields";
        }
        return "request limit";
    }
};

const LimitCategory limit_category;
boost::system::error_code make_error(LimitError value) {
    return {static_cast<int>(value), limit_category};
}

// ---- The reason a connection ended with an error: a fixed text and its cause.

struct Failure {
    Failure() = default;
    Failure(std::string_view failure_text, int cause = 0, std::string_view other_cause = {})
        : text(failure_text), os_error(cause), detail(other_cause) {}
    std::string_view text;
    int os_error = 0;         // an operating-system cause, or 0
    std::string_view detail;  // another cause, or empty
    explicit operator bool() const { return !text.empty(); }
};

constexpr std::string_view closed_early = "connection closed before message completed";

// File bodies up to this size are copied into the head buffer and sent with
// the head; larger ones are sent from the file without copying.
constexpr std::uint64_t small_body_limit = 16 * 1024;

// ---- Read buffers: borrowed from the thread's pool only while a request is read.

class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release(); }

    bool held() const { return data_ != nullptr; }
    bool empty() const { return begin_ == end_; }
    std::string_view unread() const { return {data_ + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += count; }

    // Marks the next unread byte as the start of a message. The parser reads
    // a head in pieces and reports its parts as it goes, so the bytes from
    // here on stay together, moved only as a whole (see message_data).
    void start_message() { message_start_ = begin_; }
    // Where the current message starts now; it changes when the buffer
    // compacts or grows, offsets into the message do not.
    const char* message_data() const { return data_ + message_start_; }
    // Whether bytes of a message are kept (unread, or read as part of the
    // current message's head).
    bool in_message() const { return data_ != nullptr && message_start_ != end_; }

    void acquire() {
        if (data_) return;
        auto& pool = free_buffers();
        if (pool.empty()) {
            data_ = new char[initial_read_buffer];
        } else {
            data_ = pool.back();
            pool.pop_back();
        }
        capacity_ = initial_read_buffer;
        begin_ = end_ = message_start_ = 0;
    }

    // Gives the buffer back (a grown buffer is freed, so the pool stays small).
    void release() {
        if (!data_) return;
        auto& pool = free_buffers();
        if (capacity_ == initial_read_buffer && pool.size() < 256) {
            pool.push_back(data_);
        } else {
            delete[] data_;
        }
        data_ = nullptr;
        capacity_ = begin_ = end_ = message_start_ = 0;
    }

    // Room to read into, after moving the current message to the front and
    // growing up to max_read_buffer when full. Empty when it cannot grow.
    asio::mutable_buffer space() {
        if (message_start_ > 0) {
            std::memmove(data_, data_ + message_start_, end_ - message_start_);
            end_ -= message_start_;
            begin_ -= message_start_;
            message_start_ = 0;
        }
        if (end_ == capacity_ && capacity_ < max_read_buffer) {
            std::size_t grown = std::min(capacity_ * 2, max_read_buffer);
            char* bigger = new char[grown];
            std::memcpy(bigger, data_, end_);
            release_storage();
            data_ = bigger;
            capacity_ = grown;
        }
        return {data_ + end_, capacity_ - end_};
    }
    void commit(std::size_t count) { end_ += count; }

private:
    static std::vector<char*>& free_buffers() {
        struct Pool {
            std::vector<char*> buffers;
            ~Pool() {
                for (char* buffer : buffers) delete[] buffer;
            }
        };
        thread_local Pool pool;
        return pool.buffers;
    }
    void release_storage() {
        std::size_t begin = begin_, end = end_;
        release();
        begin_ = begin;
        end_ = end;
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t message_start_ = 0;
};

// ---- The request parser: keeps only what the handler and the connection need.

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Parts of the head are kept as offsets from the message start: the buffer
// may move between the pieces the parser reads.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(max_read_buffer));
        body_limit(boost::none);  // bodies are discarded, never stored
    }

    // Parses the next bytes of the message that starts at message.
    std::size_t put_bytes(const char* message, std::string_view bytes, boost::system::error_code& ec) {
        message_ = message;
        return put(asio::buffer(bytes.data(), bytes.size()), ec);
    }

    // The head as views into the message, valid while the message does not move.
    RequestHead head(const char* message) const {
        RequestHead out;
        out.method = method_.in(message);
        out.target = target_.in(message);
        out.version = version_;
        if (has_range_) out.range = range_.in(message);
        return out;
    }

    bool close_requested = false;      // a Connection field with the token close
    bool keep_alive_requested = false;  // a Connection field with the token keep-alive
    bool expects_continue = false;

private:
    struct Part {
        std::size_t offset = 0;
        std::size_t size = 0;
        std::string_view in(const char* message) const { return {message + offset, size}; }
    };
    Part part(std::string_view text) const {
        return {static_cast<std::size_t>(text.data() - message_), text.size()};
    }

    const char* message_ = nullptr;
    Part method_, target_, range_;
    bool has_range_ = false;
    unsigned version_ = 11;
    std::size_t field_count_ = 0;

    void on_request_impl(http::verb, boost::beast::string_view method_text, boost::beast::string_view target_text, int version,
                         boost::system::error_code& ec) override {
        std::string_view method = method_text, target = target_text;
        if (target.size() > max_target_length) {
            ec = make_error(LimitError::uri_too_long);
        } else {
            method_ = part(method);
            target_ = part(target);
            version_ = static_cast<unsigned>(version);
        }
    }

    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}

    void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value_text,
                       boost::system::error_code& ec) override {
        std::string_view value = value_text;
        if (++field_count_ > max_header_fields) {
            ec = make_error(LimitError::too_many_fields);
            return;
        }
        switch (name) {
            case http::field::range:
                if (!has_range_) {
                    range_ = part(value);
                    has_range_ = true;
                }
                break;
            case http::field::connection:
                close_requested = close_requested || has_token(value, "close");
                keep_alive_requested = keep_alive_requested || has_token(value, "keep-alive");
                break;
            case http::field::expect:
                expects_continue = expects_continue || has_token(value, "100-continue");
                break;
            default: break;
        }
    }

    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// The automatic answer to a head that cannot be parsed (0: close silently),
// and the text of the connection error.
struct ParseFailure {
    unsigned status;
    std::string_view text;
};

// The client connection preface of HTTP/2 with prior knowledge.
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

ParseFailure classify_parse_error(const boost::system::error_code& ec, std::string_view unread) {
    // Versions other than 1.0 and 1.1 are refused by the parser itself.
    if (ec == http::error::bad_version && unread.starts_with(http2_preface.substr(0, 16))) {
        return {0, "invalid HTTP version parsed (found HTTP2 preface)"};
    }
    if (ec.category() == limit_category) {
        switch (static_cast<LimitError>(ec.value())) {
            case LimitError::uri_too_long: return {414, "URI too long"};
            case LimitError::too_many_fields: return {431, "message head is too large"};
        }
    }
    if (ec == http::error::header_limit) return {431, "message head is too large"};
    if (ec == http::error::bad_method) return {400, "invalid HTTP method parsed"};
    if (ec == http::error::bad_target) return {400, "invalid URI"};
    if (ec == http::error::bad_version) return {400, "invalid HTTP version parsed"};
    return {400, "invalid HTTP header parsed"};
}

bool is_connection_error(int code) {
    return code == EPIPE || code == ECONNRESET || code == ENOTCONN || code == ECONNABORTED ||
           code == ETIMEDOUT || code == EHOSTUNREACH || code == ENETUNREACH;
}

// ---- The connection.

enum class ReadOutcome { Data, Closed, Failed };

class Connection {
public:
    Connection(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<const SafePath> safe_path)
        : socket_(std::move(socket)), safe_path_(std::move(safe_path)) {
        std::string text = peer.address().to_string();
        text = text.substr(0, text.find('%'));  // no zone in the client's IP text
        peer_ip_length_ = static_cast<std::uint8_t>(std::min(text.size(), sizeof peer_ip_));
        std::memcpy(peer_ip_, text.data(), peer_ip_length_);
    }

    asio::awaitable<void> run() {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        co_await serve();
        report_failure();
    }

private:
    std::string_view peer_ip() const { return {peer_ip_, peer_ip_length_}; }

    // Logs the connection's error once, as soon as the connection is known to end.
    void report_failure() {
        if (!failure_ || failure_reported_) return;
        failure_reported_ = true;
        std::string cause;
        if (failure_.os_error != 0) {
            cause = ": " + os_error_debug(failure_.os_error);
        } else if (!failure_.detail.empty()) {
            cause = ": ";
            cause += failure_.detail;
        }
        LOG_WARN("Failed to serve connection from \"", peer_ip(), "\": ", failure_.text, cause);
    }

    asio::awaitable<void> serve() {
        for (;;) {
            if (!buffer_.in_message()) {
                // Idle: the next request's first bytes are awaited while no
                // request state is alive, which keeps an idle connection small.
                ReadOutcome first = co_await fill();
                if (first != ReadOutcome::Data) co_return;
            }
            bool more = co_await serve_request();
            if (!more) co_return;
        }
    }

    // Reads one request, answers it and skips its body; false when the
    // connection has ended.
    asio::awaitable<bool> serve_request() {
        RequestParser parser;
        buffer_.start_message();
        ReadOutcome outcome = co_await read_head(parser);
        if (outcome == ReadOutcome::Closed) co_return false;
        if (outcome == ReadOutcome::Failed) {
            if (parse_status_ != 0) co_await answer_parse_failure();
            co_await close_connection(true);
            co_return false;
        }

        const RequestHead head = parser.head(buffer_.message_data());
        bool keep_alive = head.version == 11 ? !parser.close_requested
                                             : parser.keep_alive_requested && !parser.close_requested;
        std::string_view connection_field;
        if (head.version == 11 && parser.close_requested) connection_field = "close";
        if (head.version == 10 && keep_alive) connection_field = "keep-alive";
        const bool head_only = head.method == "HEAD";
        {
            Response response = handle_request(head, peer_ip(), *safe_path_);
            bool ended = co_await write_response(response, head.version, connection_field, head_only);
            if (ended) co_return false;
        }
        buffer_.start_message();  // the head is no longer needed
        if (!parser.is_done()) {
            // A final answer without 100 (Continue): the client may never
            // send the body it announced, so the connection cannot be reused.
            if (!keep_alive || parser.expects_continue) {
                co_await close_connection(true);
                co_return false;
            }
            ReadOutcome skipped = co_await discard_body(parser);
            if (skipped != ReadOutcome::Data) co_return false;
        }
        if (!keep_alive) {
            co_await close_connection(buffer_.in_message());
            co_return false;
        }
        if (!buffer_.in_message()) buffer_.release();
        co_return true;
    }

    // Reads until parser holds a complete request head.
    asio::awaitable<ReadOutcome> read_head(RequestParser& parser) {
        for (;;) {
            if (buffer_.held() && !buffer_.empty()) {
                boost::system::error_code ec;
                buffer_.consume(parser.put_bytes(buffer_.message_data(), buffer_.unread(), ec));
                if (!ec && parser.is_header_done()) co_return ReadOutcome::Data;
                if (ec && ec != http::error::need_more) {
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
    asio::awaitable<ReadOutcome> discard_body(RequestParser& parser) {
        for (;;) {
            if (!buffer_.empty()) {
                boost::system::error_code ec;
                buffer_.consume(parser.put_bytes(buffer_.message_data(), buffer_.unread(), ec));
                buffer_.start_message();  // body bytes are dropped as they are read
                if (ec && ec != http::error::need_more) {
                    failure_ = {"error reading a body from connection", 0, "invalid body framing"};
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
    asio::awaitable<ReadOutcome> fill() {
        if (!buffer_.held()) {
            auto [ec, count] = co_await socket_.async_read_some(asio::buffer(first_bytes_), with_error);
            if (ec == asio::error::eof) co_return ReadOutcome::Closed;
            if (ec) co_return read_failed(ec.value());
            buffer_.acquire();
            std::memcpy(buffer_.space().data(), first_bytes_.data(), count);
            buffer_.commit(count);
            co_return ReadOutcome::Data;
        }
        for (;;) {
            asio::mutable_buffer space = buffer_.space();
            if (space.size() == 0) {
                // Unreachable while the parser's head limit equals the largest buffer.
                parse_status_ = 431;
                failure_ = {"message head is too large"};
                co_return ReadOutcome::Failed;
            }
            boost::system::error_code ec;
            std::size_t count = socket_.read_some(space, ec);
            if (!ec) {
                buffer_.commit(count);
                co_return ReadOutcome::Data;
            }
            if (ec == asio::error::eof) co_return ReadOutcome::Closed;
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                co_return read_failed(ec.value());
            }
            if (!buffer_.in_message()) {
                buffer_.release();
                ReadOutcome next = co_await fill();
                co_return next;
            }
            auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, with_error);
            if (wait_error) co_return read_failed(wait_error.value());
        }
    }

    ReadOutcome read_failed(int code) {
        // A reset between requests is the client going away, not a failure.
        if (code == ECONNRESET && buffer_.empty()) return ReadOutcome::Closed;
        failure_ = {"error reading from connection", code};
        return ReadOutcome::Failed;
    }

    asio::awaitable<void> answer_parse_failure() {
        std::string& head = head_buffer();
        head.clear();
        head += "HTTP/1.1 ";
        append_status_line(head, parse_status_);
        head += "content-length: 0\r\ndate: ";
        head += http_date_now();
        head += "\r\n\r\n";
        co_await send_all(head, {}, 0);
    }

    // Ends the connection. When the client may still be sending (bytes left
    // unread, or a request we stopped parsing), our side is shut for writing
    // first and the client's bytes are read and dropped, up to a bound, so
    // that closing does not reset the answer away before the client reads it.
    asio::awaitable<void> close_connection(bool drain) {
        report_failure();
        boost::system::error_code ec;
        if (drain) {
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            Failure kept = failure_;
            std::size_t drained = 0;
            while (!ec && drained < (1u << 20)) {
                buffer_.acquire();
                buffer_.consume(buffer_.unread().size());
                buffer_.start_message();
                ReadOutcome more = co_await fill();
                if (more != ReadOutcome::Data) break;
                drained += buffer_.unread().size();
            }
            failure_ = kept;
        }
        buffer_.release();
        socket_.close(ec);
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
    asio::awaitable<bool> write_response(Response& response, unsigned version,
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
        if (!response.has_file_body()) {
            char digits[24];
            head += "content-length: ";
            head.append(digits, std::to_chars(digits, digits + sizeof digits,
                                               response.memory_body().size()).ptr);
            head += "\r\n";
        }
        head += "date: ";
        head += http_date_now();
        head += "\r\n\r\n";

        bool sent = false;
        if (head_only) {
            sent = co_await send_all(head, {}, 0);
        } else if (!response.has_file_body()) {
            sent = co_await send_all(head, response.memory_body(), 0);
        } else if (FileBody& body = std::get<FileBody>(response.body); body.count <= small_body_limit) {
            sent = co_await send_small_file_body(head, body);
        } else {
            sent = co_await send_all(head, {}, platform::more_data_flag());
            if (sent) sent = co_await send_file_body(body);
        }
        co_return !sent;
    }

    // A small body is read into the head buffer and leaves with the head in
    // one write: one packet, and a read is cheaper than a zero-copy send for
    // a few kilobytes. Nothing stays in memory beyond that write.
    asio::awaitable<bool> send_small_file_body(std::string& head, FileBody& body) {
        const std::size_t head_size = head.size();
        const auto count = static_cast<std::size_t>(body.count);
        head.resize(head_size + count);
        auto got = platform::read_at(body.file.get(), head.data() + head_size, count, body.offset);
        head.resize(head_size + got.value);
        bool sent = co_await send_all(head, {}, 0);
        if (!sent) co_return false;
        if (got.error != 0) {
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
    asio::awaitable<bool> send_all(std::string_view head, std::string_view body, int flags) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
        boost::system::error_code ec;
        std::size_t sent = socket_.send(buffers, flags, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            sent = 0;
        }
        if (ec) co_return write_failed(ec.value());
        if (sent == head.size() + body.size()) co_return true;

        // The head lives in a per-thread buffer that other connections reuse
        // while this one waits, so keep a copy of what is left of it.
        std::string rest_of_head;
        if (sent < head.size()) rest_of_head.assign(head.substr(sent));
        std::size_t body_sent = sent > head.size() ? sent - head.size() : 0;
        std::array<asio::const_buffer, 2> rest{
            asio::buffer(rest_of_head), asio::buffer(body.data() + body_sent, body.size() - body_sent)};
        auto [write_error, written] = co_await asio::async_write(socket_, rest, with_error);
        (void)written;
        if (write_error) co_return write_failed(write_error.value());
        co_return true;
    }

    bool write_failed(int code) {
        failure_ = {"error writing a body to connection", code};
        return false;
    }

    // Streams count bytes of the file with zero-copy sends, waiting for
    // writability when the socket is full.
    asio::awaitable<bool> send_file_body(FileBody& body) {
        constexpr std::uint64_t chunk = 1u << 20;
        constexpr std::uint64_t yield_after = 4u << 20;
        std::uint64_t offset = body.offset;
        std::uint64_t remaining = body.count;
        std::uint64_t since_yield = 0;
        while (remaining > 0) {
            auto sent = platform::send_file(socket_.native_handle(), body.file.get(), offset,
                                            static_cast<std::size_t>(std::min(remaining, chunk)));
            if (sent.error == EAGAIN || sent.error == EWOULDBLOCK) {
                auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, with_error);
                if (ec) co_return write_failed(ec.value());
                continue;
            }
            if ((sent.error == ENOSYS || sent.error == EINVAL) && offset == body.offset) {
                bool copied = co_await copy_file_body(body);
                co_return copied;
            }
            if (sent.error != 0) {
                if (is_connection_error(sent.error)) co_return write_failed(sent.error);
                failure_ = {"error from user's Body stream", sent.error};
                co_return false;
            }
            if (sent.value == 0) {
                failure_ = {"user body write aborted"};  // the file shrank while being sent
                co_return false;
            }
            offset += sent.value;
            remaining -= sent.value;
            since_yield += sent.value;
            if (since_yield >= yield_after) {
                // Let the thread's other connections run between large pieces.
                since_yield = 0;
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            }
        }
        co_return true;
    }

    // The portable path: reads the file in 4,096-byte pieces and writes each.
    asio::awaitable<bool> copy_file_body(FileBody& body) {
        auto chunk = std::make_unique<char[]>(4096);
        std::uint64_t offset = body.offset;
        std::uint64_t remaining = body.count;
        while (remaining > 0) {
            auto got = platform::read_at(body.file.get(), chunk.get(),
                                         static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 4096)),
                                         offset);
            if (got.error != 0) {
                failure_ = {"error from user's Body stream", got.error};
                co_return false;
            }
            if (got.value == 0) {
                failure_ = {"user body write aborted"};
                co_return false;
            }
            auto [ec, written] =
                co_await asio::async_write(socket_, asio::buffer(chunk.get(), got.value), with_error);
            if (ec) co_return write_failed(ec.value());
            offset += written;
            remaining -= written;
        }
        co_return true;
    }

    tcp::socket socket_;
    std::shared_ptr<const SafePath> safe_path_;
    ReadBuffer buffer_;
    Failure failure_;
    unsigned parse_status_ = 0;
    bool failure_reported_ = false;
    std::array<char, 256> first_bytes_;  // an idle connection's read lands here
    char peer_ip_[46];
    std::uint8_t peer_ip_length_ = 0;
};

}  // namespace

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<const SafePath> safe_path) {
    Connection connection(std::move(socket), peer, std::move(safe_path));
    co_await connection.run();
}

}  // namespace orvane
