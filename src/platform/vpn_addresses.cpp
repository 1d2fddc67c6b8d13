/*
 * Lists the machine's IPv4 addresses with a VPN label where one applies. vpn_addresses() gathers
 * the raw adapter list and the outbound address from the system, and vpn_addresses_from() does the
 * filtering, labelling and ordering on plain values.
 */
#include "platform/vpn_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/net_probe.hpp"

namespace ovik::platform {

namespace {

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The result is in host byte order, so the shifts used on it below read the leading octets: >> 24
// gives the first, >> 16 the first two.
std::optional<std::uint32_t> parse_v4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

}  // namespace

std::optional<std::string> vpn_label_of(const std::string& ifname, const std::string& ipv4) {
    const std::string name = lower_ascii(ifname);
    const auto has = [&name](const char* s) { return name.find(s) != std::string::npos; };
    if (has("tailscale")) return "Tailscale";
    if (has("zerotier")) return "ZeroTier";
    if (has("wireguard") || has("wg")) return "WireGuard";
    if (has("hamachi")) return "Hamachi";
    if (has("nebula")) return "Nebula";
    if (has("netbird")) return "NetBird";
    if (has("tun")) return "VPN";
    // Tailscale's shared address space (100.64.0.0/10) names its adapter whatever it is called.
    if (auto host = parse_v4(ipv4); host && (*host >> 22) == ((100u << 2) | 1u)) return "Tailscale";
    return std::nullopt;
}

bool virtual_adapter(const std::string& ifname) {
    const std::string name = lower_ascii(ifname);
    for (const char* s : {"vethernet", "wsl", "hyper-v", "virtualbox", "vbox", "vmware", "vmnet", "docker", "veth", "virbr"})
        if (name.find(s) != std::string::npos) return true;
    return false;
}

std::vector<InterfaceAddress> vpn_addresses_from(const std::vector<AdapterAddress>& adapters,
                                                 const std::optional<std::string>& outbound) {
    std::vector<InterfaceAddress> out;
    const auto listed = [&out](const std::string& ip) {
        return std::find_if(out.begin(), out.end(), [&ip](const InterfaceAddress& a) { return a.addr == ip; });
    };
    for (const auto& a : adapters) {
        const auto host = parse_v4(a.ipv4);
        if (!host) continue;
        // 0xA9FE is 169.254, the link-local range.
        if ((*host >> 24) == 127 || (*host >> 16) == 0xA9FE) continue;
        if (virtual_adapter(a.adapter)) continue;
        if (listed(a.ipv4) != out.end()) continue;
        out.push_back({a.ipv4, vpn_label_of(a.adapter, a.ipv4)});
    }
    if (outbound) {
        // The rotation moves one entry to the front and keeps the others in order: a, b, c with c
        // outbound becomes c, a, b. An outbound address not in the list, even one filtered out
        // above, is inserted without a label.
        if (auto it = listed(*outbound); it != out.end()) std::rotate(out.begin(), it, it + 1);
        else out.insert(out.begin(), InterfaceAddress{*outbound, std::nullopt});
    }
    return out;
}

std::vector<InterfaceAddress> vpn_addresses() {
    std::vector<AdapterAddress> adapters;
    ifaddrs* list = nullptr;
    // When the listing fails, adapters stays empty and the result can still hold the outbound
    // address.
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come first.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            adapters.push_back({it->ifa_name ? it->ifa_name : "", text});
        }
        ::freeifaddrs(list);
    }
    std::optional<std::string> outbound;
    if (auto probe = platform::local_ip_probe()) outbound = probe->to_string();
    return vpn_addresses_from(adapters, outbound);
}

}  // namespace ovik::platform
