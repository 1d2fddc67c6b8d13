#pragma once
// A loopback Internet gateway device: SSDP on 239.255.255.250:1900 joined on 127.0.0.1 (and
// on request on the outbound interface),
// answering M-SEARCH with a 127.0.0.1 LOCATION; an IGD description with WANIPConnection:1 and
// (unless left out) WANIPv6FirewallControl:1; SOAP control with scripted answers. It records
// every action. Port 1900 is fixed, so tests that search share one ctest RESOURCE_LOCK.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

class FakeGateway {
public:
    struct Options {
        bool ipv6_firewall = true;
        std::string external_ip = "203.0.113.7";  // reserved: miniupnpc calls such a gateway "not connected"
        std::uint16_t reserved_port = 40123;  // what AddAnyPortMapping reserves
        // Also joined on the machine's outbound interface, where a program searches from its
        // LAN address (end-to-end runs).
        bool on_lan = false;
        // How long the description takes to come: a slow gateway's.
        std::chrono::milliseconds description_delay{0};
    };
    explicit FakeGateway(Options options);
    FakeGateway() : FakeGateway(Options{}) {}
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // The next answers to `action` (0 success, else a UPnP error code); success once used up.
    void script(const std::string& action, std::vector<int> codes);

    struct Action {
        std::string name;  // "AddPortMapping", ...
        std::map<std::string, std::string> args;
    };
    std::vector<Action> actions() const;
    std::vector<Action> actions(const std::string& name) const;
    int searches() const { return searches_.load(); }
    int descriptions_asked() const { return descriptions_.load(); }

private:
    void ssdp();
    void control(const ReceivedRequest& req, HttpReply& reply);
    Options options_;
    HttpServer http_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> searches_{0};
    std::atomic<int> descriptions_{0};
    mutable std::mutex mu_;
    std::map<std::string, std::deque<int>> script_;
    std::vector<Action> actions_;
    std::thread thread_;
};

}  // namespace ovik::fakes
