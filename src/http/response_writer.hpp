// The one place where an answer leaves: its head is serialised here and its
// body sent after it, for the handler's answers and the automatic ones alike.
// The head is the status line, the Response's fields in their order and in
// lower case (its own, then its lasting ones), then the fields the writer
// owns: connection (when the answer carries one), content-length and date.
// Content-length is decided here alone: for every answer whose status has
// content (all but 304), the body's length, written in place of the mark
// the Response holds (mark_content_length; a value given there is ignored)
// and after the connection field otherwise.
//
// Bodies leave by size: one in memory, or a file body of at most
// small_body_limit bytes, is sent with the head in one write (a small file is
// read into the head's buffer, or taken from the open-file cache's copy or
// copied by the system from the cache's mapping of the file); a
// larger file body follows the head without being copied where the system
// can. A send is tried at once and waits for room only when the socket is
// full, arming the send timeout before each wait.
//
// A ResponseWriter lives for one answer on its connection's thread; the
// head buffer it writes into belongs to the thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/connection_failure.hpp"
#include "http/deadlines.hpp"
#include "http/response.hpp"
#include "platform/socket_io.hpp"

namespace orvane {

inline constexpr std::uint64_t small_body_limit = 16 * 1024;

// What an answer's head says beyond its Response.
struct HeadContext {
    unsigned version = 11;              // the request's: 10 answers in HTTP/1.0
    std::string_view connection_field;  // the connection field's value, or empty for none
    std::string_view date;              // the date field's value (http_date_now())
    bool head_only = false;             // HEAD: the head of the answer, without its body
};

// Serialises the head of response into out, replacing what out held.
void write_head(std::string& out, const Response& response, const HeadContext& context);

// The answer to a head that could not be read (400, 414, 431) or did not
// arrive in time (408): no body, content-length 0. Only the 408 says
// connection: close; the others keep exactly their two fields.
struct AutomaticAnswer {
    Response response;
    HeadContext head;
};
AutomaticAnswer automatic_answer(unsigned status, std::string_view date);

class ResponseWriter {
public:
    // watchdog: the connection's, to arm its send timeout; nullptr without one.
    ResponseWriter(platform::Socket& socket, Watchdog* watchdog)
        : socket_(socket), watchdog_(watchdog) {}

    // Writes the answer, waiting for room as long as it takes. The failure
    // that ends the connection when it could not be written whole (or the
    // file body could not be read whole); none when it left.
    platform::Task<Failure> send(const Response& response, const HeadContext& context);
    // One attempt without waiting, its outcome ignored: for an answer after
    // which the connection closes at once (a client too slow to send its
    // head gets no wait).
    void send_once(const Response& response, const HeadContext& context);

    // Body bytes of the answer that have left: all or nothing for a body sent
    // with its head, as they go for a larger file body.
    std::uint64_t body_sent() const { return body_sent_; }

private:
    // Reads a small file body into the head's buffer, after the head.
    static Failure read_into_head(std::string& head, const FileBody& file);
    platform::Task<Failure> send_large_file(std::string_view head, const FileBody& file);
    platform::Task<Failure> send_all(std::string_view head, std::string_view body, int flags);
    platform::Task<Failure> copy_file_body(const FileBody& body);
    Failure write_failed(const std::error_code& error);

    platform::Socket& socket_;
    Watchdog* watchdog_;
    std::uint64_t body_sent_ = 0;
};

}  // namespace orvane
