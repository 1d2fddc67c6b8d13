// Whom the host's connection caps count a peer as, and the host under a flood that keeps
// changing, over real sockets: from the addresses of one IPv6 /64 (in a network namespace of
// the test's own) and through the relay's tunnel, while a new guest joins and a seated guest's
// stream reconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "fakes/relay.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/host/peer_owner.hpp"
#include "multiplayer/relay/relay.hpp"
#include "support/churn_flood.hpp"
#include "support/mp_guest.hpp"
#include "support/private_network.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using multiplayer::Json;
namespace net = boost::asio;

TEST(MpPeerOwner, AnIpv6PeerCountsByItsPrefixAndARelayedOneByItsConnection) {
    struct Case {
        std::string address;
        unsigned short port;
        bool relayed;
        std::string owner;
    };
    const std::vector<Case> cases{
        {"192.0.2.7", 4000, false, "192.0.2.7"},
        {"::ffff:192.0.2.7", 4001, false, "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 4000, false, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", 4001, false, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", 4000, false, "2001:db8:1:3::/64"},
        {"fd00:1:2:3:4:5:6:7", 4000, false, "fd00:1:2:3::/64"},
        // Every machine on a link shares fe80::/64; this machine is itself.
        {"fe80::1", 4000, false, "fe80::1"},
        {"::1", 4000, false, "::1"},
        {"127.0.0.1", 4000, false, "127.0.0.1"},
        // Through the relay every bridge comes from loopback, each from a port of its own.
        {"::1", 4000, true, "relay ::1 4000"},
        {"::1", 4001, true, "relay ::1 4001"},
        {"127.0.0.1", 4000, true, "relay 127.0.0.1 4000"},
        {"::ffff:127.0.0.1", 4002, true, "relay 127.0.0.1 4002"},
    };
    for (const auto& c : cases) {
        const net::ip::tcp::endpoint peer(net::ip::make_address(c.address), c.port);
        EXPECT_EQ(multiplayer::mp_peer_owner(peer, c.relayed), c.owner) << c.address << " " << c.port << " " << c.relayed;
    }
}

// The host's side of the flood tests: its start, the page answering join offers, and the
// guest's two roads in (a join, a stream reconnecting with its token).
class FloodedHost : public ::testing::Test {
protected:
    ~FloodedHost() override { stop(); }
    // The host, then the runtime (twice changes nothing).
    void stop() {
        multiplayer::mp_stop(mp, rt);
        rt.shutdown();
    }
    multiplayer::MpStatus start(multiplayer::StartEnv e, std::optional<multiplayer::RelayArgs> relay) {
        e.host.runtime = &rt;
        e.host.events = &shell;
        e.folder = folder / "multiplayer";
        e.limits = limits;
        auto f = net::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, std::move(e), 0, {}, {}, false, std::move(relay)),
                               net::use_future);
        return f.get();
    }
    // Joins through `port` from `from` (its handshake `pause` after its connection) with a fresh
    // invite while the page answers every offer: the reply's status (0 when the connection was
    // closed on it) and its token, or what failed.
    std::pair<unsigned, std::string> join(std::uint16_t port, const std::string& fingerprint, const std::string& from,
                                          std::chrono::milliseconds pause = {}) {
        const std::string secret = multiplayer::host_invite(*multiplayer::mp_shared(mp), 24)["secret"];
        auto reply = std::async(std::launch::async, [=]() -> std::pair<unsigned, std::string> {
            try {
                GuestConnection c(port, fingerprint, 10000ms, from, pause);
                auto r = c.request("POST", "/mp/join", Json{{"secret", secret}, {"persona", {{"name", "Bo"}}}}.dump());
                return {r.status, r.status == 200 ? r.json()["token"].get<std::string>() : r.body};
            } catch (const std::exception& e) {
                return {0, e.what()};
            }
        });
        while (reply.wait_for(10ms) != std::future_status::ready)
            for (const auto& offer : multiplayer::mp_status(mp).pending)
                multiplayer::host_answer(*multiplayer::mp_shared(mp), offer.id, true, std::nullopt);
        return reply.get();
    }
    // A seated guest's stream, reconnecting: the reply head's status (0 when closed on it).
    static std::pair<unsigned, std::string> reconnect(std::uint16_t port, const std::string& fingerprint, const std::string& from,
                                                      const std::string& token, std::chrono::milliseconds pause = {}) {
        try {
            GuestConnection c(port, fingerprint, 10000ms, from, pause);
            return {c.open_stream(token).status, ""};
        } catch (const std::exception& e) {
            return {0, e.what()};
        }
    }
    // Waits (bounded) until the flood has opened `n` connections.
    static bool flooding(const ChurnFlood& flood, std::size_t n) {
        for (int i = 0; i < 2000 && flood.opened() < n; ++i) std::this_thread::sleep_for(10ms);
        return flood.opened() >= n;
    }

    core::Runtime rt{core::RuntimeOptions{2, 2}};  // outlives the host's handles
    multiplayer::ServerLimits limits;
    RecordingShell shell;
    TempFolder folder;
    multiplayer::Mp mp;
};

// The flood's prefix, routed to the namespace's loopback.
const std::string kFloodNet = "2001:db8:64::/64";

// Entered before the host's runtime starts its threads, so that they and the host's listener
// live in the namespace.
struct FloodNamespace {
    const bool lab = private_loopback_prefix(kFloodNet);
};

class PrefixFlood : public FloodNamespace, public FloodedHost {
protected:
    void SetUp() override {
        if (!lab) GTEST_SKIP() << "needs root and `ip` for a network namespace of the test's own";
    }
};

// One peer with a /64 opens a connection from a new address of it every 5 ms and holds each
// until the host cuts it: more than every shared place and the whole overflow. A guest from
// elsewhere, on a network far enough that its handshake comes 300 ms after its connection,
// still joins, and a seated guest's stream still reconnects.
TEST_F(PrefixFlood, OnePrefixChurningItsAddressesKeepsNoGuestOut) {
    auto st = start({}, std::nullopt);
    const auto [seated, token] = join(st.port, st.fingerprint, "127.0.0.3");
    ASSERT_EQ(seated, 200u) << token;

    ChurnFlood flood(
        [&](std::size_t i) {
            char from[64];
            std::snprintf(from, sizeof from, "2001:db8:64::a:%zx", i + 1);
            return tcp_connect_from(from, "2001:db8:64::1", st.port);
        },
        5ms, 10s, 4000, 15s);
    ASSERT_TRUE(flooding(flood, 400));  // the flood now holds what it can

    const auto [back, why] = reconnect(st.port, st.fingerprint, "127.0.0.3", token, 300ms);
    EXPECT_EQ(back, 200u) << why;
    const auto [joined, detail] = join(st.port, st.fingerprint, "127.0.0.2", 300ms);
    EXPECT_EQ(joined, 200u) << detail;
    EXPECT_FALSE(flood.done()) << "the flood ended before the guests were through";
}

class RelayFlood : public FloodedHost {
protected:
    ~RelayFlood() override { stop(); }  // before the relay goes
    multiplayer::MpStatus start_relayed() {
        multiplayer::StartEnv e;
        e.relay_base = [this] { return relay.base(); };
        auto st = start(std::move(e), multiplayer::RelayArgs{"access-token", "room-key-0123456789"});
        const std::string local = tunnels.tunnel(rt, st.relay->addr);
        tunnel_port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
        return st;
    }

    fakes::FakeRelay relay;
    multiplayer::RelayTunnels tunnels;
    std::uint16_t tunnel_port = 0;
};

// Through the relay every guest connection reaches the host from loopback. A flood through the
// guest tunnel, a new connection every 70 ms, each held until the host cuts it for sending
// nothing (3 s): it holds far more than one address's share, and a new guest still joins
// through the tunnel and a seated guest's stream still reconnects.
TEST_F(RelayFlood, ChurningConnectionsThroughTheTunnelKeepNoGuestOut) {
    limits.first_request_timeout = 3s;
    auto st = start_relayed();
    ASSERT_TRUE(st.relay);
    const auto [seated, token] = join(tunnel_port, st.fingerprint, "");
    ASSERT_EQ(seated, 200u) << token;

    ChurnFlood flood([&](std::size_t) { return tcp_connect_from("127.0.0.1", "127.0.0.1", tunnel_port); }, 70ms, 4000ms, 250, 15s);
    ASSERT_TRUE(flooding(flood, 2 * limits.max_per_address));

    const auto [back, why] = reconnect(tunnel_port, st.fingerprint, "", token);
    EXPECT_EQ(back, 200u) << why;
    const auto [joined, detail] = join(tunnel_port, st.fingerprint, "");
    EXPECT_EQ(joined, 200u) << detail;
    EXPECT_FALSE(flood.done()) << "the flood ended before the guests were through";
}

}  // namespace
}  // namespace ovik::test
