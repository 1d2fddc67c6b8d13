#pragma once
// What firewalld (org.fedoraproject.FirewallD1 on the system bus, DBUS_SYSTEM_BUS_ADDRESS
// honoured) lets in: its queries need no prompt. Each call opens a connection of its own, asks
// and closes it: blocking D-Bus round trips, for the blocking pool.
//
// The zone that judges inbound traffic is the one holding the default route's interface: the
// user's other devices reach this one over the network that route leads to, and firewalld
// judges a packet by the zone of the interface it arrives on. An interface bound to no zone
// falls under the default zone, and so does the port when there is no default route.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

// The default route's interface in the texts of /proc/net/route and /proc/net/ipv6_route: the
// IPv4 default with the lowest metric, else the IPv6 one; "" when neither has one.
std::string default_route_interface_in(std::string_view route_v4, std::string_view route_v6);
std::string default_route_interface();

// Whether a firewalld owns its name on the system bus (false when no bus answers either).
bool firewalld_answers();
// The zone for inbound traffic (above): the zone of `route_interface` (default_route_interface()),
// else the default zone. Throws ovik::Error with the bus's text.
std::string firewalld_zone(const std::string& route_interface);
// Whether UDP `port` is open in `zone`: by a port entry (or a range holding it), or by a
// service of the zone whose ports hold it. Throws ovik::Error with the bus's text.
bool firewalld_udp_open(const std::string& zone, std::uint16_t port);

}  // namespace ovik::platform
