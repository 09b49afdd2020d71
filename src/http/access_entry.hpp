// The access-log line of one answer: described while the request's texts are
// alive (before the answer is written, when the read buffer may move on),
// recorded with the status and body bytes once the answer has left. Does
// nothing while the access log is off. One entry per answer, on its
// connection's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace orvane {

class AccessEntry {
public:
    void describe(std::string_view client_ip, const RequestHead& request);
    // A head that could not be read, or did not arrive whole, by the first
    // line of the bytes received of it.
    void describe_unreadable(std::string_view client_ip, std::string_view received);
    void record(unsigned status, std::uint64_t body_bytes) const;

private:
    std::string line_;  // the parts before the status and after the byte count
    std::size_t split_ = 0;
};

}  // namespace orvane
