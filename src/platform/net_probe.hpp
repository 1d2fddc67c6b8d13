#pragma once
// Small probes of the local network that router port mapping, remote access and direct sync
// share. Both block briefly on local calls only; neither sends a datagram.
#include <optional>
#include <span>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace ovik::platform {

// The IPv4 address this machine would use to reach the internet: a UDP socket is connected
// (which only picks the route) and its local address read. None without a route.
std::optional<boost::asio::ip::address_v4> local_ip_probe();

// The first global unicast (2000::/3) address of `addresses`, in their order.
std::optional<boost::asio::ip::address_v6> first_global_ipv6(std::span<const boost::asio::ip::address_v6> addresses);

// The machine's first global IPv6 address over its adapters (getifaddrs order); none when the
// list cannot be read or no address qualifies.
std::optional<boost::asio::ip::address_v6> interface_addresses();

}  // namespace ovik::platform
