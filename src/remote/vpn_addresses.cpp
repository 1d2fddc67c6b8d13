/*
 * Lists the IPv4 addresses of interfaces that are up, one entry per address, and labels those
 * whose name looks like a VPN adapter. Names are judged by case-sensitive prefixes alone, first to
 * drop virtual adapters and then to pick a label.
 */
#include "remote/vpn_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ovik::remote {

// An ordinary adapter such as eth0 gets no label but stays in the list.
std::optional<std::string> vpn_label_of(const std::string& name) {
    if (name.starts_with("tailscale")) return "Tailscale";
    if (name.starts_with("zt")) return "ZeroTier";
    if (name.starts_with("ham")) return "Hamachi";
    if (name.starts_with("wg") || name.starts_with("tun") || name.starts_with("tap") || name.starts_with("ppp") ||
        name.starts_with("nordlynx") || name.starts_with("proton"))
        return "VPN";
    return std::nullopt;
}

bool virtual_adapter(const std::string& name) {
    for (const char* prefix : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "lxc", "lxd", "cni", "flannel", "podman"})
        if (name.starts_with(prefix)) return true;
    return false;
}

std::vector<InterfaceAddress> vpn_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // A failed call gives an empty list, the same as a machine with no usable address.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface can come without an address, so null is tested before the family; the cast
        // to sockaddr_in below relies on the family being AF_INET.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_LOOPBACK) != 0 || (it->ifa_flags & IFF_UP) == 0) continue;
        const std::string name = it->ifa_name ? it->ifa_name : "";
        if (virtual_adapter(name)) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const std::uint32_t host = ntohl(sin->sin_addr.s_addr);
        if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        out.push_back({text, vpn_label_of(name)});
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace ovik::remote
