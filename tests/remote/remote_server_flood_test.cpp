// The phone server under a neighbour's flood, over real TLS on loopback: slow heads, slow
// bodies, idle TLS and bare connections, from one address or from many. A paired phone, through
// curl from an address of its own, still reaches its session over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "remote/lifecycle.hpp"
#include "support/curl_tool.hpp"
#include "support/flood.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"
#include "phone_server_fixture.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;

const std::string kPhone = "phone-cookie-0123456789";
const std::string kSlowHead = "GET /api/session HTTP/1.1\r\nHost: x\r\n";
const std::string kSlowBody =
    "POST /api/pin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";

class PhoneFlood : public ::testing::Test {
protected:
    ~PhoneFlood() override {
        remote::remote_stop(remote);
        rt.shutdown();
    }
    void start(remote::RemoteServerLimits limits) {
        auto env = phone_server_env(rt, shell, tmp / "remote");
        env.limits = limits;
        phone_server_start(remote, rt, std::move(env), port, kPhone);
        auto s = remote::current_shared(remote);
        std::lock_guard lock(s->mu);
        s->pin_hash = "set";
    }
    // GET /api/session through curl from `from`, with the cookie when given.
    CurlResult session(const std::string& from, const std::string& protocol, const std::string& cookie = "") {
        const std::string with = cookie.empty() ? "" : " -H 'Cookie: zc_device=" + cookie + "'";
        return curl("-4 --max-time 10 --interface " + from + " " + protocol + with + " --cacert " + (tmp / "remote/remote-cert.pem") +
                    " https://localhost:" + std::to_string(port) + "/api/session");
    }
    // Small caps; deadlines long enough that a flood holds through every request of a test.
    static remote::RemoteServerLimits small_caps() {
        remote::RemoteServerLimits limits;
        limits.max_connections = 8;
        limits.reserved_connections = 2;
        limits.max_per_address = 3;
        limits.overflow_connections = 4;
        limits.overflow_timeout = 3s;
        limits.head_timeout = 30s;
        limits.request_timeout = 30s;
        return limits;
    }
    void expect_phone_served(const std::string& why) {
        for (const char* protocol : {"--http1.1", "--http2"}) {
            const auto r = session("127.0.0.2", protocol, kPhone);
            EXPECT_EQ(r.status, 200) << why << " " << protocol;
            EXPECT_EQ(r.body, R"({"state":"ready"})") << why << " " << protocol;
        }
    }

    core::Runtime rt{core::RuntimeOptions{2, 2}};
    RecordingShell shell;
    remote::Remote remote;
    TempFolder tmp;
    std::uint16_t port = free_loopback_port();
};

TEST_F(PhoneFlood, APairedPhoneIsServedWhateverTheNeighbourHolds) {
    const auto limits = small_caps();
    start(limits);
    const std::vector<std::string> one{"127.0.3.1"};
    const std::vector<FloodCase> cases{
        {"slow head", FloodKind::SlowHead, one, 12, kSlowHead},
        {"slow body", FloodKind::SlowBody, one, 12, kSlowBody},
        {"idle TLS", FloodKind::IdleTls, one, 12, ""},
        {"bare TCP", FloodKind::Bare, one, 12, ""},
        {"slow heads from many addresses", FloodKind::SlowHead, loopback_addresses(4, 6), 18, kSlowHead},
        {"idle TLS from many addresses, one each", FloodKind::IdleTls, loopback_addresses(5, 12), 12, ""},
    };
    for (const auto& c : cases) {
        std::this_thread::sleep_for(200ms);  // the last row's connections seen closed
        Flood flood(port, true, c.kind, c.from, c.count, c.head);
        std::this_thread::sleep_for(100ms);
        // At least one address's cap held, or the whole untrusted share.
        ASSERT_GE(flood.open(), c.from.size() == 1 ? limits.max_per_address : limits.max_connections - limits.reserved_connections)
            << c.name;
        if (c.from.size() == 1) {
            // The flooding address itself gets no more room.
            EXPECT_EQ(session(c.from[0], "--http1.1").status, 0) << c.name;
        }
        expect_phone_served(c.name);
        flood.trickle();
        EXPECT_GT(flood.open(), 0u) << c.name << ": the flood was let go";
    }
}

// Once a PIN is set, any browser that asks is issued a device record; only one that a right
// PIN has unlocked earns the kept share and the rank above strangers. An issued record's cookie
// gets no more room than none, from the flooding address or from a new one while the flood
// holds the whole share strangers have; the paired phone's gets in from either.
TEST_F(PhoneFlood, OnlyAPairedDevicesCookieEarnsTrust) {
    const auto limits = small_caps();
    start(limits);
    EXPECT_EQ(session("127.0.0.9", "--http1.1").body, R"({"state":"locked"})");
    std::string issued;
    {
        auto s = remote::current_shared(remote);
        std::lock_guard lock(s->mu);
        for (const auto& d : s->devices)
            if (d.id != kPhone) issued = d.id;
    }
    ASSERT_FALSE(issued.empty());
    struct Case {
        FloodCase flood;
        std::string from;
    };
    const std::vector<Case> cases{
        {{"slow heads from the browser's address", FloodKind::SlowHead, {"127.0.3.1"}, 12, kSlowHead}, "127.0.3.1"},
        {{"idle TLS holding the strangers' share", FloodKind::IdleTls, loopback_addresses(5, 12), 12, ""}, "127.0.0.9"},
    };
    for (const auto& [c, from] : cases) {
        std::this_thread::sleep_for(200ms);  // the last row's connections seen closed
        Flood flood(port, true, c.kind, c.from, c.count, c.head);
        std::this_thread::sleep_for(100ms);
        ASSERT_GE(flood.open(), limits.max_per_address) << c.name;
        EXPECT_EQ(session(from, "--http1.1", issued).status, 0) << c.name;
        const auto phone = session(from, "--http1.1", kPhone);
        EXPECT_EQ(phone.status, 200) << c.name;
        EXPECT_EQ(phone.body, R"({"state":"ready"})") << c.name;
        EXPECT_GT(flood.open(), 0u) << c.name << ": the flood was let go";
    }
}

// The shipped caps: 128 slow heads from eight addresses and sixteen more waiting, then the
// paired phone, and a new phone's first visit from an address of its own.
TEST_F(PhoneFlood, TheShippedCapsHoldAgainstAFullFlood) {
    start({});
    Flood flood(port, true, FloodKind::SlowHead, loopback_addresses(6, 9), 144, kSlowHead);
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(flood.open(), 96u);
    expect_phone_served("full flood");
    const auto fresh = session("127.0.0.3", "--http2");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, R"({"state":"locked"})");
}

TEST_F(PhoneFlood, ATricklingHeadIsCutAtItsDeadline) {
    remote::RemoteServerLimits limits;
    limits.head_timeout = 300ms;
    start(limits);
    Flood flood(port, true, FloodKind::SlowHead, {"127.0.3.1"}, 4, kSlowHead);
    const auto began = std::chrono::steady_clock::now();
    while (flood.open() > 0 && std::chrono::steady_clock::now() - began < 5s) {
        flood.trickle();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    expect_phone_served("after the cut");
}

}  // namespace
}  // namespace ovik::test
