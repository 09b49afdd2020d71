/*
 * Builds an access-log entry in two steps: a describe call fills line_ and split_ from the
 * request, and record later passes both on with the status and body size, so describing must come
 * first. With the access log off, each method returns before doing any work.
 */
#include "http/access_entry.hpp"

#include "core/access_log.hpp"
#include "platform/platform.hpp"

namespace orvane {

void AccessEntry::describe(std::string_view client_ip, const RequestHead& request) {
    if (!access_log::enabled()) return;
    split_ = access_log::describe(line_,
                                  {client_ip,
                                   request.method,
                                   request.target,
                                   request.version,
                                   {},
                                   request.referer,
                                   request.user_agent},
                                  platform::wall_clock_seconds());
}

void AccessEntry::describe_unreadable(std::string_view client_ip, std::string_view received) {
    if (!access_log::enabled()) return;
    // Keeps the first line only: "GET /\r\nHost: x" gives "GET /". Without a line feed, find
    // returns npos and substr keeps everything, so the cut to 8192 bytes below bounds the entry.
    std::string_view line = received.substr(0, received.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    split_ = access_log::describe(line_, {client_ip, {}, {}, 11, line.substr(0, 8192), {}, {}},
                                  platform::wall_clock_seconds());
}

void AccessEntry::record(unsigned status, std::uint64_t body_bytes) const {
    if (!access_log::enabled()) return;
    access_log::record(line_, split_, status, body_bytes);
}

}  // namespace orvane
