#pragma once
// Moves this test process, and every program it starts from then on, into a network namespace
// of its own that holds only a loopback. A program there that looks for a router (a search on
// the LAN, a port request to the default gateway) reaches nothing beyond it, and the test's
// fakes and programs still meet on 127.0.0.1. Call it first in the test, before any fake or
// program starts. Needs root; without it the test runs in the host's network as before.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ovik::test {

inline bool private_network() {
    static const bool entered = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        if (up) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
            up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        }
        ::close(fd);
        return up;
    }();
    return entered;
}

// Moves into that namespace and gives it a LAN on which nothing answers: one end of a veth
// pair holds 192.168.77.2/24, the default route goes through 192.168.77.1, which is nobody. A
// program's search for a router goes out there and hears nothing, as on a network without one,
// instead of failing at once for want of an address. False without root or without `ip`.
inline bool private_lan_without_router() {
    if (!private_network()) return false;
    static const bool made =
        std::system("/usr/sbin/ip link add qvlan0 type veth peer name qvlan1 2>/dev/null"
                    " && /usr/sbin/ip addr add 192.168.77.2/24 dev qvlan0 && /usr/sbin/ip link set qvlan1 up"
                    " && /usr/sbin/ip link set qvlan0 up && /usr/sbin/ip route add default via 192.168.77.1") == 0;
    return made;
}

// Moves into that namespace and routes every address of the IPv6 prefix `cidr` to its
// loopback, so that a test can connect from as many addresses of it as it likes (bound with
// IP_FREEBIND). False without root or without the `ip` program.
inline bool private_loopback_prefix(const std::string& cidr) {
    if (!private_network()) return false;
    return std::system(("/usr/sbin/ip -6 route replace local " + cidr + " dev lo 2>/dev/null").c_str()) == 0;
}

}  // namespace ovik::test
