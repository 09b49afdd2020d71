#include "http/peer_ip.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace orvane {

std::size_t write_peer_ip(const boost::asio::ip::address& address,
                          std::span<char, max_peer_ip_text> out) {
    char* const end = out.data() + out.size();
    if (address.is_v4()) {
        // By hand: the system's formatter goes through printf.
        char* at = out.data();
        for (const unsigned char part : address.to_v4().to_bytes()) {
            if (at != out.data()) *at++ = '.';
            at = std::to_chars(at, end, part).ptr;
        }
        return static_cast<std::size_t>(at - out.data());
    }
    std::string text = address.to_string();
    text.resize(std::min(text.find('%'), text.size()));  // no zone in the client's IP text
    const std::size_t length = std::min(text.size(), out.size());
    std::copy_n(text.data(), length, out.data());
    return length;
}

}  // namespace orvane
