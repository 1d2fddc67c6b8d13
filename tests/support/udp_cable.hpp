#pragma once
// A UDP cable on loopback in front of a port: what a dialler sends to the cable's port reaches
// the port from the cable's own address, and the answers go back to the dialler. Once cut,
// nothing passes either way, as when a program is killed or its network goes away without a
// word: the far side hears nothing more.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace ovik::test {

class UdpCable {
public:
    explicit UdpCable(std::uint16_t to_port) : front_(bound()), back_(bound()) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(to_port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpCable() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    UdpCable(const UdpCable&) = delete;
    UdpCable& operator=(const UdpCable&) = delete;

    // Where the dialler sends.
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void cut() { cut_ = true; }

private:
    static int bound() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp cable: no socket");
        return fd;
    }
    void run() {
        char buf[65536];
        sockaddr_in dialler{};
        bool known = false;
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                socklen_t len = sizeof dialler;
                const auto n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&dialler), &len);
                if (n >= 0) known = true;
                if (n > 0 && !cut_)
                    ::sendto(back_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            }
            if (fds[1].revents & POLLIN) {
                const auto n = ::recv(back_, buf, sizeof buf, 0);
                if (n > 0 && !cut_ && known)
                    ::sendto(front_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&dialler),
                             sizeof dialler);
            }
        }
    }

    int front_;
    int back_;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

}  // namespace ovik::test
