#include "http/response_writer.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <variant>

#include "platform/platform.hpp"
#include "text/ascii.hpp"

namespace orvane {

namespace {

namespace asio = boost::asio;
using platform::Task;
constexpr auto with_error =
    asio::as_tuple(asio::use_awaitable_t<asio::io_context::executor_type>());

// The head of every answer is written into this buffer of the thread, which
// keeps its room between answers.
std::string& head_buffer() {
    thread_local std::string head = [] {
        std::string text;
        text.reserve(512);
        return text;
    }();
    return head;
}

// The head is written straight into room made for it once: the pieces are
// copied with no check of their own, which is most of what building it
// costs. HeadWriter's room must hold everything put into it.
class HeadWriter {
public:
    explicit HeadWriter(char* at) : at_(at) {}
    char* end() const { return at_; }

    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put_number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + max_digits, value).ptr; }
    void put_field(std::string_view name, std::string_view value) {
        for (char c : name) *at_++ = ascii_lower(c);
        put(": ");
        put(value);
        put("\r\n");
    }
    void put_content_length(std::uint64_t length) {
        put("content-length: ");
        put_number(length);
        put("\r\n");
    }

    static constexpr std::size_t max_digits = 20;  // of a 64-bit number
    // What a field adds beyond its name and value: ": " and CRLF.
    static constexpr std::size_t field_extra = 4;

private:
    char* at_;
};

// The most bytes write_head can write for response.
std::size_t head_bound(const Response& response, const HeadContext& context) {
    constexpr std::size_t status_line = 13 + 2;  // "HTTP/1.1 200 " and CRLF, with the phrase
    constexpr std::size_t length_field = 16 + HeadWriter::max_digits + 2;
    std::size_t bound = status_line + reason_phrase(response.status).size() + length_field;
    for (std::uint8_t i = 0; i < response.header_count; ++i) {
        const HeaderField& field = response.headers[i];
        bound += field.name.size() + field.value.view().size() + HeadWriter::field_extra;
    }
    for (const LastingField& field : response.lasting_fields) {
        bound += field.name.size() + field.value.size() + HeadWriter::field_extra;
    }
    bound += 12 + context.connection_field.size() + 2;  // "connection: "
    bound += 6 + context.date.size() + 4;               // "date: ", CRLF twice
    return bound;
}

}  // namespace

void write_head(std::string& out, const Response& response, const HeadContext& context) {
    out.resize(head_bound(response, context));
    HeadWriter head(out.data());
    head.put(context.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    head.put_number(response.status);
    head.put(" ");
    head.put(reason_phrase(response.status));
    head.put("\r\n");

    // RFC 9110 section 15.4.5: a 304 has no content, so no length is sent.
    const bool has_content = !status_has_no_content(response.status);
    bool length_written = !has_content;
    for (std::uint8_t i = 0; i < response.header_count; ++i) {
        const HeaderField& field = response.headers[i];
        if (equals_ignoring_ascii_case("content-length", field.name)) {
            // The body's length, whatever the field says: the framing of an
            // answer never rests on a value that could disagree with it.
            if (!length_written) head.put_content_length(response.body_length());
            length_written = true;
            continue;
        }
        head.put_field(field.name, field.value.view());
    }
    for (const LastingField& field : response.lasting_fields) {
        head.put_field(field.name, field.value);
    }
    if (!context.connection_field.empty()) head.put_field("connection", context.connection_field);
    if (!length_written) head.put_content_length(response.body_length());
    head.put("date: ");
    head.put(context.date);
    head.put("\r\n\r\n");
    out.resize(static_cast<std::size_t>(head.end() - out.data()));
}

AutomaticAnswer automatic_answer(unsigned status, std::string_view date) {
    AutomaticAnswer answer;
    answer.response.status = static_cast<std::uint16_t>(status);
    answer.response.body = std::string_view();
    answer.head.date = date;
    // The connection closes after each of them; only the 408 has said so
    // from the start, and the others keep their two fields.
    if (status == 408) answer.head.connection_field = "close";
    return answer;
}

Task<Failure> ResponseWriter::send(const Response& response, const HeadContext& context) {
    std::string& head = head_buffer();
    write_head(head, response, context);
    body_sent_ = 0;
    const FileBody* file = std::get_if<FileBody>(&response.body);
    if (!context.head_only && file != nullptr && file->count > small_body_limit) {
        co_return co_await send_large_file(head, *file);
    }
    // Anything else leaves with the head in one write: one packet, and for a
    // small file a read is cheaper than a zero-copy send of a few kilobytes.
    std::string_view body;
    Failure unread;  // why a small file could not be read whole
    const char* mapped = nullptr;
    if (context.head_only) {
        file = nullptr;
    } else if (file == nullptr) {
        body = response.memory_body();
    } else if (const std::string* held = file->held_contents()) {
        // Kept by the open-file cache: sent from there, nothing read.
        body = std::string_view(*held).substr(file->offset, file->count);
    } else if ((mapped = file->mapped_body()) != nullptr) {
        // The system copies the part from the cache's mapping into the send.
        body = std::string_view(mapped, static_cast<std::size_t>(file->count));
    } else {
        unread = read_into_head(head, *file);
    }
    const Failure unsent = co_await send_all(head, body, 0);
    if (unsent) {
        // A mapping cannot be copied from past the end of a file that shrank.
        if (mapped != nullptr && platform::means_bad_address(unsent.os_error)) {
            co_return Failure{failure_text::file_shrank};
        }
        co_return unsent;
    }
    if (unread) co_return unread;
    body_sent_ = file != nullptr ? file->count : body.size();
    co_return Failure{};
}

// Nothing stays in memory beyond the write that sends it.
Failure ResponseWriter::read_into_head(std::string& head, const FileBody& file) {
    const std::size_t head_size = head.size();
    const auto count = static_cast<std::size_t>(file.count);
    head.resize(head_size + count);
    auto got = platform::read_at(file.handle(), head.data() + head_size, count, file.offset);
    head.resize(head_size + got.value);
    if (got.error) return {failure_text::file_error, got.error};
    // The file shrank since its length was read.
    if (got.value < count) return {failure_text::file_shrank};
    return {};
}

Task<Failure> ResponseWriter::send_large_file(std::string_view head, const FileBody& file) {
    const Failure unsent = co_await send_all(head, {}, platform::more_data_flag());
    if (unsent) co_return unsent;
    // Arms the send timeout before each wait for room and counts the bytes
    // that left, once per piece.
    struct Progress final : platform::SendProgress {
        explicit Progress(ResponseWriter& owner) : writer(owner) {}
        void waiting() override {
            if (writer.watchdog_) writer.watchdog_->send_wait_begins();
        }
        void sent(std::uint64_t bytes) override { writer.body_sent_ += bytes; }
        ResponseWriter& writer;
    };
    Progress progress(*this);
    const platform::FileSendOutcome outcome = co_await platform::send_file_body(
        socket_, file.handle(), file.offset, file.count, progress);
    switch (outcome.kind) {
        case platform::FileSendOutcome::Kind::Sent: co_return Failure{};
        case platform::FileSendOutcome::Kind::SocketFailed: co_return write_failed(outcome.error);
        case platform::FileSendOutcome::Kind::FileFailed:
            co_return Failure{failure_text::file_error, outcome.error};
        case platform::FileSendOutcome::Kind::FileShrank:
            co_return Failure{failure_text::file_shrank};  // while being sent
        case platform::FileSendOutcome::Kind::NoZeroCopy: break;
    }
    co_return co_await copy_file_body(file);
}

void ResponseWriter::send_once(const Response& response, const HeadContext& context) {
    std::string& head = head_buffer();
    write_head(head, response, context);
    const std::string_view body = response.memory_body();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    boost::system::error_code ignored;
    socket_.send(buffers, 0, ignored);
}

// The fast path is one non-blocking gather write of head and body.
Task<Failure> ResponseWriter::send_all(std::string_view head, std::string_view body, int flags) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
    boost::system::error_code ec;
    std::size_t sent = socket_.send(buffers, flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        sent = 0;
    }
    if (ec) co_return write_failed(ec);
    if (sent == head.size() + body.size()) co_return Failure{};

    // The head lives in a buffer of the thread that other connections reuse
    // while this one waits, so keep a copy of what is left of it.
    std::string rest_of_head;
    if (sent < head.size()) rest_of_head.assign(head.substr(sent));
    std::string_view head_left = rest_of_head;
    std::string_view body_left = body.substr(sent > head.size() ? sent - head.size() : 0);
    while (!head_left.empty() || !body_left.empty()) {
        if (watchdog_) watchdog_->send_wait_begins();  // counts from the last progress
        std::array<asio::const_buffer, 2> rest{asio::buffer(head_left.data(), head_left.size()),
                                               asio::buffer(body_left.data(), body_left.size())};
        auto [write_error, written] = co_await socket_.async_write_some(rest, with_error);
        if (write_error) co_return write_failed(write_error);
        const std::size_t from_head = std::min(written, head_left.size());
        head_left.remove_prefix(from_head);
        body_left.remove_prefix(written - from_head);
    }
    co_return Failure{};
}

Failure ResponseWriter::write_failed(const std::error_code& error) {
    return {failure_text::write_error, error};
}

// The portable path: reads the file in 4,096-byte pieces and writes each.
Task<Failure> ResponseWriter::copy_file_body(const FileBody& body) {
    auto chunk = std::make_unique<char[]>(4096);
    std::uint64_t offset = body.offset;
    std::uint64_t remaining = body.count;
    while (remaining > 0) {
        auto got = platform::read_at(
            body.handle(), chunk.get(),
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 4096)), offset);
        if (got.error) co_return Failure{failure_text::file_error, got.error};
        if (got.value == 0) co_return Failure{failure_text::file_shrank};
        if (watchdog_) watchdog_->send_wait_begins();
        auto [ec, written] =
            co_await asio::async_write(socket_, asio::buffer(chunk.get(), got.value), with_error);
        if (ec) co_return write_failed(ec);
        offset += written;
        remaining -= written;
        body_sent_ += written;
    }
    co_return Failure{};
}

}  // namespace orvane
