#pragma once
// A loopback PCP gateway on a UDP port of its own: it answers MAP requests as scripted
// (grant, refuse, UNSUPP_VERSION, a NAT-PMP version-0 answer, silence), can first send a forged
// answer with another nonce, and records every request. It runs on one thread of its own.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ovik::fakes {

class FakePcpGateway {
public:
    enum class Mode { Grant, Refuse, UnsuppVersion, NatPmpOnly, Silence };
    explicit FakePcpGateway(Mode mode);
    ~FakePcpGateway();
    FakePcpGateway(const FakePcpGateway&) = delete;
    FakePcpGateway& operator=(const FakePcpGateway&) = delete;

    std::uint16_t port() const { return port_; }
    void ignore_first(int count) { ignore_ = count; }  // the first requests get no answer
    void forge_first() { forge_ = true; }              // answer once with a wrong nonce first
    std::vector<std::vector<std::uint8_t>> requests() const;

private:
    void run();
    Mode mode_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> ignore_{0};
    std::atomic<bool> forge_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::thread thread_;
};

}  // namespace ovik::fakes
