#pragma once
// The machine's IPv4 interface addresses that a peer on the LAN or a VPN could dial, the one
// through which the machine reaches the internet first.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

struct InterfaceAddress {
    std::string addr;
    // Present for a VPN adapter: "Tailscale", "ZeroTier", "WireGuard", "Hamachi", "Nebula",
    // "NetBird" or "VPN".
    std::optional<std::string> label;
};

// One IPv4 address of one adapter, as the operating system lists them.
struct AdapterAddress {
    std::string adapter;  // the interface name (wlan0, tailscale0, wg0, docker0, veth...)
    std::string ipv4;     // dotted decimal
};

// Loopback, link-local (169.254/16) and virtual adapters (containers, hypervisors) are left
// out; an address is listed once, with its first adapter's label; `outbound` (when given) is
// moved or put first, keeping its label. Pure.
std::vector<InterfaceAddress> vpn_addresses_from(const std::vector<AdapterAddress>& adapters,
                                                 const std::optional<std::string>& outbound);

// The same over getifaddrs() and the outbound probe. Blocking; never fails.
std::vector<InterfaceAddress> vpn_addresses();

// The VPN label an interface name implies for `ipv4`, or nothing (tables of cases in the tests).
std::optional<std::string> vpn_label_of(const std::string& ifname, const std::string& ipv4 = {});
bool virtual_adapter(const std::string& ifname);

}  // namespace ovik::platform
