#pragma once
// What firewalld (org.fedoraproject.FirewallD1 on the system bus, DBUS_SYSTEM_BUS_ADDRESS
// honoured) lets in. Each call opens a connection of its own, asks and closes it: blocking
// D-Bus round trips, for the blocking pool.
//
// Which zone an interface is in, and the default zone, firewalld tells anyone (polkit's
// FirewallD1.info). A zone's ports, services and rules only to a caller holding
// kFirewalldReadAction, and firewalld asks polkit that with interaction allowed: where the
// policy wants an administrator's password for it (Debian's default), reading would raise a
// password dialog nobody asked for. So polkit is asked first, without interaction, and without
// the action nothing is read.
//
// The zone that judges inbound traffic is the one holding the default route's interface: the
// user's other devices reach this one over the network that route leads to, and firewalld
// judges a packet by the zone of the interface it arrives on. An interface bound to no zone
// falls under the default zone, and so does the port when there is no default route. A zone
// bound to source addresses judges the packets from those first.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ovik::platform {

inline constexpr const char* kFirewalldReadAction = "org.fedoraproject.FirewallD1.config.info";

// firewalld refused a call to this user (its NotAuthorizedException, with its text): polkit
// withheld the call's action, or with no polkit on the bus firewalld lets only root in.
class FirewalldRefused : public Error {
public:
    using Error::Error;
};

// The default route's interface in the texts of /proc/net/route and /proc/net/ipv6_route: the
// IPv4 default with the lowest metric, else the IPv6 one; "" when neither has one.
std::string default_route_interface_in(std::string_view route_v4, std::string_view route_v6);
std::string default_route_interface();

// Whether a firewalld owns its name on the system bus (false when no bus answers either).
bool firewalld_answers();
// The zone for inbound traffic (above): the zone of `route_interface` (default_route_interface()),
// else the default zone. Throws ovik::Error with the bus's text ("firewalld did not answer in
// time." for a stalled daemon), FirewalldRefused for a refusal.
std::string firewalld_zone(const std::string& route_interface);

enum class UdpRule { open, closed, unknown };
// Whether UDP `port` is let in through the zone of `route_interface` (firewalld_zone): open by
// the zone's target ACCEPT, a port entry or range holding it, or a service of the zone (or one
// it includes) whose ports hold it; and open as well in every zone bound to source addresses.
// Unknown without kFirewalldReadAction (nothing is read then), when a zone bound to sources
// does not open it, or when a rich rule of those zones rejects or drops traffic that may be
// the port's. Throws ovik::Error with the bus's text.
UdpRule firewalld_udp_rule(const std::string& route_interface, std::uint16_t port);

// How long one call may take (5 s unless set; tests stall a daemon).
void firewalld_timeout_set(std::chrono::milliseconds limit);

}  // namespace ovik::platform
