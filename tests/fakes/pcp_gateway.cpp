/*
 * Answers MAP requests on a loopback UDP socket from one worker thread, building a grant or
 * refusal by editing a copy of the request. The socket is bound before the thread starts, so
 * port() is valid once the constructor returns. Each non-empty datagram is recorded under the
 * mutex before the mode, its size or the ignore count can suppress the answer.
 */
#include "fakes/pcp_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ovik::fakes {

FakePcpGateway::FakePcpGateway(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is zero, so the system picks a free one and getsockname() writes it back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake pcp gateway: bind failed");
    port_ = ntohs(a.sin_port);
    // The 50 ms receive timeout lets run() look at `stop_` again when no datagram comes.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { run(); });
}

FakePcpGateway::~FakePcpGateway() {
    stop_ = true;
    // Joined before the close, so the thread never reads from a closed descriptor.
    thread_.join();
    ::close(fd_);
}

std::vector<std::vector<std::uint8_t>> FakePcpGateway::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakePcpGateway::run() {
    std::uint8_t buf[1100];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::vector<std::uint8_t> d(buf, buf + n);
        {
            std::lock_guard lock(mu_);
            requests_.push_back(d);
        }
        // The reply writes up to byte 59, so a shorter request cannot serve as its template.
        if (mode_ == Mode::Silence || n < 60) continue;
        if (ignore_ > 0) {
            --ignore_;
            continue;
        }
        auto send = [&](const std::vector<std::uint8_t>& out) {
            ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        };
        if (mode_ == Mode::NatPmpOnly) {
            send({0, 0x80, 0, 1});  // NAT-PMP: unsupported version
            continue;
        }
        std::vector<std::uint8_t> out = d;
        // The response bit 0x80 over opcode 1, MAP.
        out[1] = 0x81;
        out[2] = 0;
        out[3] = mode_ == Mode::Refuse ? 2 : mode_ == Mode::UnsuppVersion ? 1 : 0;
        for (int i = 8; i < 24; ++i) out[i] = 0;
        // Granted for the asked lifetime on the suggested port, outside address 203.0.113.9.
        const std::uint8_t ext[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9};
        std::copy(std::begin(ext), std::end(ext), out.begin() + 44);
        if (forge_.exchange(false)) {
            auto forged = out;
            // The nonce starts at byte 24; one flipped byte makes it another nonce.
            forged[24] ^= 0xff;
            send(forged);
        }
        send(out);
    }
}

}  // namespace ovik::fakes
