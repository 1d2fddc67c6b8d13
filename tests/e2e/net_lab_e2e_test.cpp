// The test network itself: a host behind a masquerading router reaches a server on the wide
// side over a slow, lossy wire, the server cannot reach it unasked, and a partition cuts it
// off until it is lifted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/net_lab.hpp"

using namespace std::chrono_literals;
using ovik::test::NetLab;

namespace {

int udp_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind failed");
    timeval tv{0, 400'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

sockaddr_in to(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

struct Probe {
    int answered = 0;
    std::chrono::milliseconds slowest{0};
};

// Sends `n` datagrams to the echo server one after the other, each waited for. Each carries
// its own tag: an echo that comes too late for its datagram is not taken for a later one's.
Probe probe(int fd, const char* ip, int n) {
    static int next_tag = 0;
    Probe p;
    const auto dest = to(ip, 9000);
    for (int i = 0; i < n; ++i) {
        const std::string tag = "p" + std::to_string(++next_tag);
        const auto sent = std::chrono::steady_clock::now();
        ::sendto(fd, tag.data(), tag.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
        char buf[16];
        for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) >= 0 && std::chrono::steady_clock::now() - sent < 400ms;) {
            if (std::string_view(buf, static_cast<std::size_t>(got)) != tag) continue;
            ++p.answered;
            p.slowest = std::max(p.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
            break;
        }
    }
    return p;
}

// Whether `text` comes in on `fd` before it stays quiet for a receive timeout; late echoes
// of probes may come in meanwhile and are passed over.
bool arrives(int fd, std::string_view text) {
    char buf[16];
    for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) >= 0;)
        if (std::string_view(buf, static_cast<std::size_t>(got)) == text) return true;
    return false;
}

}  // namespace

TEST(NetLabE2e, AHostBehindANatReachesTheWideSideOverASlowLossyWireAndAPartitionCutsIt) {
    if (!NetLab::available()) GTEST_SKIP() << "needs root, ip, nft, vde_switch and wirefilter";
    NetLab lab;
    const auto wan = lab.space("wan"), nat = lab.space("nat"), lan = lab.space("lan");
    lab.cable(nat, "up0", "10.50.0.1/24", wan, "w0", "10.50.0.2/24");
    lab.wire(lan, "t0", "10.60.0.2/24", nat, "t1", "10.60.0.1/24", 50, 5);
    lab.default_route(lan, "10.60.0.1");
    lab.nat_router(nat, "up0");
    lab.route(wan, "10.60.0.0/24", "10.50.0.1");  // the wide side knows the way, the router says no

    int server = -1, host = -1;
    NetLab::inside(wan, [&] { server = udp_socket(9000); });
    NetLab::inside(lan, [&] { host = udp_socket(9001); });
    std::atomic<bool> done{false};
    std::atomic<bool> saw_private{false};
    std::jthread echo([&] {
        while (!done) {
            char buf[16];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            if ((ntohl(from.sin_addr.s_addr) >> 8) == ((10u << 16) | (60u << 8))) saw_private = true;
            ::sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    struct Stop {
        std::atomic<bool>& done;
        ~Stop() { done = true; }
    } stop{done};

    const auto through = probe(host, "10.50.0.2", 30);
    EXPECT_GE(through.answered, 20);  // 5% each way of 30 round trips
    EXPECT_GE(through.slowest, 100ms);  // 50 ms each way
    EXPECT_FALSE(saw_private) << "the router let the LAN's own address through";

    // Unasked, the wide side reaches nothing behind the router.
    const auto in = to("10.60.0.2", 9001);
    ::sendto(server, "y", 1, 0, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    EXPECT_FALSE(arrives(host, "y"));

    lab.partition(nat, true);
    EXPECT_EQ(probe(host, "10.50.0.2", 5).answered, 0);
    lab.partition(nat, false);
    EXPECT_GE(probe(host, "10.50.0.2", 10).answered, 5);

    done = true;
    echo.join();
    ::close(server);
    ::close(host);
}
