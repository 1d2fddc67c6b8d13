/*
 * Finds the IPv4 address by letting the kernel choose a source for a route, and the IPv6 address
 * by filtering the interface list. local_ip_probe works alone; interface_addresses collects
 * candidates and leaves the choice to first_global_ipv6. A failed system call gives no address.
 */
#include "platform/net_probe.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ovik::platform {

namespace {

// Any stable public address serves: connecting a UDP socket sends nothing.
constexpr const char* kRouteProbeAddress = "1.1.1.1";

}  // namespace

std::optional<boost::asio::ip::address_v4> local_ip_probe() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<boost::asio::ip::address_v4> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(80);
    ::inet_pton(AF_INET, kRouteProbeAddress, &peer.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The order matters: connect makes the kernel choose the source address, which getsockname
    // then reads. A failure skips the remaining calls and leaves out empty, and the socket is
    // closed either way.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
        out = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
    ::close(fd);
    return out;
}

std::optional<boost::asio::ip::address_v6> first_global_ipv6(std::span<const boost::asio::ip::address_v6> addresses) {
    // The mask keeps the top three bits: 0x2a & 0xE0 is 0x20 and passes, while 0xfe & 0xE0 is 0xE0
    // and does not, which drops link-local addresses.
    for (const auto& a : addresses)
        if ((a.to_bytes()[0] & 0xE0) == 0x20) return a;
    return std::nullopt;
}

std::optional<boost::asio::ip::address_v6> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<boost::asio::ip::address_v6> v6;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        boost::asio::ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
        v6.emplace_back(bytes);
    }
    ::freeifaddrs(list);
    return first_global_ipv6(v6);
}

}  // namespace ovik::platform
