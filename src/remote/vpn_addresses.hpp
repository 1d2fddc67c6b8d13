#pragma once
// The machine's IPv4 interface addresses that a peer on the LAN or a VPN could dial.
#include <optional>
#include <string>
#include <vector>

namespace ovik::remote {

struct InterfaceAddress {
    std::string addr;
    // Present for a VPN adapter: the product's name, or "VPN".
    std::optional<std::string> label;
};

// Loopback, link-local (169.254/16) and virtual adapters (bridges, containers) are left out.
// The adapter is the getifaddrs interface name.
std::vector<InterfaceAddress> vpn_addresses();

// The VPN label an interface name implies, or nothing (tables of cases in the tests).
std::optional<std::string> vpn_label_of(const std::string& ifname);
bool virtual_adapter(const std::string& ifname);

}  // namespace ovik::remote
