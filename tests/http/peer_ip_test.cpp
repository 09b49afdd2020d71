#include "http/peer_ip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

namespace ip = boost::asio::ip;

std::string peer_ip(const ip::address& address) {
    char text[max_peer_ip_text];
    return std::string(text, write_peer_ip(address, text));
}

TEST(PeerIp, TextsOfIpv4AndIpv6Addresses) {
    struct Case {
        ip::address address;
        const char* text;
    };
    const Case cases[] = {
        {ip::make_address("0.0.0.0"), "0.0.0.0"},
        {ip::make_address("127.0.0.1"), "127.0.0.1"},
        {ip::make_address("255.255.255.255"), "255.255.255.255"},
        {ip::make_address("10.200.3.40"), "10.200.3.40"},
        {ip::make_address("::1"), "::1"},
        {ip::make_address("2001:db8::ff00:42:8329"), "2001:db8::ff00:42:8329"},
        // An IPv4 client of a dual-stack listener.
        {ip::make_address("::ffff:192.168.0.1"), "::ffff:192.168.0.1"},
        {ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // The zone names the server's interface, not the client.
        {ip::make_address_v6("fe80::1%3"), "fe80::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(peer_ip(c.address), c.text);
    }
}

// The dotted quad written by hand is the system's, for every byte value in
// every position.
TEST(PeerIp, Ipv4TextIsTheSystemsForEveryByte) {
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned position = 0; position < 4; ++position) {
            ip::address_v4::bytes_type bytes{1, 22, 133, 4};
            bytes[position] = static_cast<unsigned char>(value);
            const ip::address address(ip::address_v4{bytes});
            ASSERT_EQ(peer_ip(address), address.to_string());
        }
    }
}

}  // namespace
}  // namespace orvane
