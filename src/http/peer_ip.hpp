// The text of a client's IP address, as the log and the request handler see
// it: an IPv4 address as a dotted quad, an IPv6 one in the standard text
// form (RFC 5952; ::ffff:a.b.c.d for an IPv4 client of a dual-stack
// listener) without its zone. Written into a connection's own room, with no
// allocation for IPv4.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <span>

namespace orvane {

// The longest text: an IPv6 address ending in an IPv4 quad, 45 characters,
// and one to spare as in the system's INET6_ADDRSTRLEN.
inline constexpr std::size_t max_peer_ip_text = 46;

// Writes the text of address into out; returns its length.
std::size_t write_peer_ip(const boost::asio::ip::address& address,
                          std::span<char, max_peer_ip_text> out);

}  // namespace orvane
