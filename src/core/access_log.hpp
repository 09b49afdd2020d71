// The opt-in access log: one line per answered request in the Combined Log
// Format, appended to a file of its own (opened for appending, so a rotation
// that truncates the file in place goes on from its start):
//
//   127.0.0.1 - - [16/Dec/2026:07:04:27 +0000] "GET /a.txt HTTP/1.1" 200 5 "-" "curl/7.88.1"
//
// Values from the request are escaped (", \, control and non-ASCII bytes as
// \xHH), so no client can forge or break a line. On a worker thread lines
// gather with its log lines (log::ThreadLineBatch): written once per turn of
// its event loop, at once past 64 KiB, at the thread's end and before a fatal
// stop, so a busy thread writes many lines with one system call and nothing
// waits in a buffer while its thread waits for events. Lines of one thread
// keep their order; whole lines are written under one lock. When writing
// fails (a full disk) the main log says so with a warning, once when the
// failing begins and once, with the count of lost lines, when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::access_log {

// Opens path for appending (created when missing). Called once at start-up.
std::error_code open(const std::string& path);
// Whether a file was opened.
bool enabled();

// What a line tells of a request.
struct Request {
    std::string_view client_ip;
    std::string_view method;  // empty for a request that could not be parsed
    std::string_view target;
    unsigned version = 11;      // 10 or 11
    std::string_view raw_line;  // the received request line, when it could not be parsed
    std::optional<std::string_view> referer;
    std::optional<std::string_view> user_agent;
};

// The request's parts of its line, taken while the request's texts are alive:
// out receives the text before the status and the text after the byte count;
// the returned offset separates them.
std::size_t describe(std::string& out, const Request& request, std::int64_t seconds);
// Writes the line of a described request (gathered on a worker thread).
void record(std::string_view described, std::size_t split, unsigned status,
            std::uint64_t body_bytes);

// The whole line of a request at a wall-clock second.
std::string format_line(const Request& request, unsigned status, std::uint64_t body_bytes,
                        std::int64_t seconds);

}  // namespace orvane::access_log
