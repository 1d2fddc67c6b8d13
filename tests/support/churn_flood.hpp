#pragma once
// A flood that keeps changing: a new connection every `every` for as long as it runs, each held
// (connected, sending nothing) until the server closes it or `hold` passes, so the peers holding
// a server's places are never the same for long. It opens `most` at the most and stops by
// itself after `longest`; the destructor stops it sooner and closes what it holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovik::test {

// A TCP connection from `from` (any port) to `to`:`port`, either family, or -1. The source is
// bound with IP_FREEBIND, so any address of a prefix routed to this machine will do.
inline int tcp_connect_from(const std::string& from, const std::string& to, std::uint16_t port) {
    const bool v6 = to.find(':') != std::string::npos;
    sockaddr_storage src{}, dst{};
    socklen_t len = 0;
    if (v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&src);
        auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
        s->sin6_family = d->sin6_family = AF_INET6;
        d->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, from.c_str(), &s->sin6_addr) != 1 || ::inet_pton(AF_INET6, to.c_str(), &d->sin6_addr) != 1) return -1;
        len = sizeof(sockaddr_in6);
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&src);
        auto* d = reinterpret_cast<sockaddr_in*>(&dst);
        s->sin_family = d->sin_family = AF_INET;
        d->sin_port = htons(port);
        if (::inet_pton(AF_INET, from.c_str(), &s->sin_addr) != 1 || ::inet_pton(AF_INET, to.c_str(), &d->sin_addr) != 1) return -1;
        len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
    timeval tv{2, 0};  // a connect the backlog holds up gives up
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ChurnFlood {
public:
    // `open_one(i)`: the i-th connection's descriptor, or -1.
    ChurnFlood(std::function<int(std::size_t)> open_one, std::chrono::milliseconds every, std::chrono::milliseconds hold,
               std::size_t most, std::chrono::milliseconds longest)
        : thread_([this, open_one = std::move(open_one), every, hold, most, longest] {
              using Clock = std::chrono::steady_clock;
              const auto end = Clock::now() + longest;
              std::deque<std::pair<int, Clock::time_point>> held;
              for (std::size_t i = 0; i < most && !stop_ && Clock::now() < end; ++i) {
                  const auto now = Clock::now();
                  while (!held.empty() && now - held.front().second >= hold) {
                      ::close(held.front().first);
                      held.pop_front();
                  }
                  if (i % 16 == 0) let_go_closed(held);
                  if (const int fd = open_one(i); fd >= 0) {
                      held.emplace_back(fd, Clock::now());
                      ++opened_;
                  }
                  std::this_thread::sleep_for(every);
              }
              for (const auto& [fd, at] : held) ::close(fd);
              done_ = true;
          }) {}
    ~ChurnFlood() {
        stop_ = true;
        thread_.join();
    }
    ChurnFlood(const ChurnFlood&) = delete;
    ChurnFlood& operator=(const ChurnFlood&) = delete;

    std::size_t opened() const { return opened_; }
    // True once it stopped by itself (its count or its time ran out).
    bool done() const { return done_; }

private:
    // Closes the connections the server has closed.
    template <class Held>
    static void let_go_closed(Held& held) {
        std::vector<pollfd> fds;
        for (const auto& [fd, at] : held) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
        Held open;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents != 0) ::close(fds[k].fd);
            else open.push_back(held[k]);
        }
        held = std::move(open);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

}  // namespace ovik::test
