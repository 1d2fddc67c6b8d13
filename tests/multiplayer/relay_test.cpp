// The host half of a relay room against the loopback fake relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "fakes/relay.hpp"
#include "multiplayer/host/lifecycle.hpp"
#include "multiplayer/relay/relay_address.hpp"
#include "multiplayer/relay/relay_url.hpp"
#include "support/error_of.hpp"
#include "support/mp_guest.hpp"
#include "support/recording_shell.hpp"
#include "support/relay_room.hpp"
#include "support/temp_folder.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;
using multiplayer::Json;

TEST(MpRelayRules, BaseAddressAndHttpForm) {
    struct Case {
        const char* env;
        std::string base;
        std::string http;  // "" when refused
    };
    const std::vector<Case> cases{
        {"ws://localhost:9000/", "ws://localhost:9000", "http://localhost:9000"},
        {"ws://127.0.0.1:9000///", "ws://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"ws://[::1]:9000", "ws://[::1]:9000", "http://[::1]:9000"},
        {"ws://[::1]", "ws://[::1]", ""},
        {"ws://example.org:9000", "ws://example.org:9000", ""},
        {"wss://relay.example.org/", "wss://relay.example.org", "https://relay.example.org"},
        {"http://x", "http://x", ""},
    };
    for (const auto& c : cases) {
        ::setenv("QEL_RELAY_URL", c.env, 1);
        EXPECT_EQ(multiplayer::relay_base_url(), c.base);
        // On a refusal relay_url_checked() throws before the inner comparison is made, and
        // failure_of() hands back the word. On success the inner check runs and the word is "".
        EXPECT_EQ(failure_of([&] { EXPECT_EQ(multiplayer::relay_url_checked(), c.http); }), c.http.empty() ? "relay_down" : "")
            << c.env;
    }
    ::setenv("QEL_RELAY_URL", "   ", 1);
    // Blank and unset both fall back to a default, of which only the wss scheme is pinned.
    EXPECT_EQ(multiplayer::relay_base_url().rfind("wss://", 0), 0u);
    ::unsetenv("QEL_RELAY_URL");
    EXPECT_EQ(multiplayer::relay_base_url().rfind("wss://", 0), 0u);
}

TEST(MpRelayRules, InviteCodesAndWords) {
    // A valid code has nine characters in either case. The nine-character rows with O, l, 0 or a
    // space show that look-alikes and blanks are refused for their content, not their length.
    for (auto [code, ok] : std::vector<std::pair<std::string, bool>>{
             {"23456789A", true}, {"zyxwvutsr", true}, {"2345678", false}, {"23456789AB", false},
             {"2345678I", false}, {"2345678O9", false}, {"2345678l9", false}, {"23456780A", false}, {"2345678 9", false}})
        EXPECT_EQ(multiplayer::invite_code_valid(code), ok) << code;
    // Known words gain the relay_ prefix. The match is case-sensitive, so "Cap" ends as relay_down
    // like an unknown word.
    for (auto [word, out] : std::vector<std::pair<std::string, std::string>>{
             {"cap", "relay_cap"}, {"auth", "relay_auth"}, {"full", "relay_full"}, {"brake", "relay_brake"},
             {"slow_down", "relay_slow_down"}, {"unverified", "relay_unverified"}, {"Cap", "relay_down"}, {"other", "relay_down"}})
        EXPECT_EQ(multiplayer::relay_error_word({true, word}), out);
    // With the first member false the word is not consulted, even though "cap" is a known one.
    EXPECT_EQ(multiplayer::relay_error_word({false, "cap"}), "relay_down");
}

TEST(MpRelayRules, WebSocketAddressesForDialing) {
    struct Case {
        std::string url;
        bool ok;
        bool tls = false;
        std::string host, host_header, port, target;
    };
    const std::vector<Case> cases{
        {"wss://relay.example.org/v1/host", true, true, "relay.example.org", "relay.example.org", "443", "/v1/host"},
        {"wss://relay.example.org:8443", true, true, "relay.example.org", "relay.example.org:8443", "8443", "/"},
        {"ws://127.0.0.1:9000/v1/join/room-abcdef12?c=abc", true, false, "127.0.0.1", "127.0.0.1:9000", "9000",
         "/v1/join/room-abcdef12?c=abc"},
        {"ws://localhost/v1/accept/r/c", true, false, "localhost", "localhost", "80", "/v1/accept/r/c"},
        {"ws://[::1]:9000/v1/host", true, false, "::1", "[::1]:9000", "9000", "/v1/host"},
        {"wss://[2001:db8::1]/x", true, true, "2001:db8::1", "[2001:db8::1]", "443", "/x"},
        {"ws://example.org:9000/v1/host", false},  // plain only to loopback
        {"https://relay.example.org/v1/host", false},
        {"wss://", false},
        {"wss://[::1/v1/host", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        auto u = multiplayer::relay_ws_url(c.url);
        ASSERT_EQ(u.has_value(), c.ok) << c.url;
        // A refused address has no parts to compare, and reading through the empty optional would
        // be undefined.
        if (!u) continue;
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->host_header, c.host_header) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
}

// Runs a real host start against the fake relay. The destructor body stops the host and the
// runtime while the members are still alive. This matters because `sleeps` and `m` are destroyed
// before `rt`, and a reconnect still running would write to them.
class MpRelay : public ::testing::Test {
protected:
    ~MpRelay() override {
        multiplayer::mp_stop(mp, rt);
        rt.shutdown();
    }
    // Starts hosting and blocks until it is done. A failed start leaves through f.get() as an
    // exception, which RefusalsEndTheStart depends on.
    multiplayer::MpStatus start() {
        multiplayer::StartEnv e;
        e.host.runtime = &rt;
        e.host.events = &shell;
        e.folder = folder / "multiplayer";
        e.relay.first_message = 500ms;
        // Notes the wait asked for and returns at once, so the reconnect tests see the backoff
        // without sitting through it. The lock is needed because this runs on the runtime's
        // threads while the test reads the list.
        e.relay.sleep = [this](std::chrono::seconds d) -> core::Task<void> {
            std::lock_guard lock(m);
            sleeps.push_back(static_cast<int>(d.count()));
            co_return;
        };
        e.relay_base = [this] { return relay.base(); };
        multiplayer::RelayArgs args{"access-token", "room-key-0123456789"};
        auto f = boost::asio::co_spawn(rt.io_executor(), multiplayer::mp_start_with(mp, e, 8790, {}, {}, true, args),
                                       boost::asio::use_future);
        return f.get();
    }
    std::optional<multiplayer::RelayStatus> relay_status() { return multiplayer::mp_status(mp).relay; }
    // Polls for about five seconds, 500 rounds of 10 ms. A status without a relay part counts as
    // not there yet.
    bool wait_state(const std::string& state) {
        for (int i = 0; i < 500; ++i) {
            if (auto r = relay_status(); r && r->state == state) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    core::Runtime rt{core::RuntimeOptions{2, 2}};
    RecordingShell shell;
    TempFolder folder;
    fakes::FakeRelay relay;
    multiplayer::Mp mp;
    std::mutex m;
    std::vector<int> sleeps;
};

TEST_F(MpRelay, OpensTheRoomAndCarriesGuests) {
    auto st = start();
    ASSERT_TRUE(st.relay);
    EXPECT_EQ(st.relay->state, "open");
    EXPECT_EQ(st.relay->addr, relay.base() + "/v1/join/room-abcdef12");
    EXPECT_EQ(st.relay->expires, 1900000000u);
    EXPECT_FALSE(st.relay->reason);
    // 8790 was asked for in start(), but with a relay the host listens on another port.
    EXPECT_NE(st.port, 8790);
    ASSERT_EQ(st.addrs.size(), 1u);
    EXPECT_EQ(st.addrs[0]["kind"], "relay");
    EXPECT_FALSE(st.map);
    EXPECT_EQ(multiplayer::mp_shared(mp)->seats, 5u);
    nlohmann::ordered_json j = *st.relay;
    // An unset reason is left out of the JSON rather than written as null.
    EXPECT_FALSE(j.contains("reason"));
    // A guest's TLS connection through the relay, bytes both ways, the fingerprint checked.
    GuestConnection guest(relay.guest_port(), st.fingerprint);
    EXPECT_EQ(guest.request("GET", "/mp/cards").json()["error"], "gone");
    EXPECT_EQ(guest.request("GET", "/mp/cards").status, 401u);
    // Both requests travelled over one connection, hence one announced name and one accept.
    EXPECT_EQ(relay.conns(), std::vector<std::string>{"conn-1000"});
    EXPECT_EQ(relay.accepts(), 1);
    EXPECT_EQ(relay.bearer_seen(), std::vector<bool>{true});
}

TEST_F(MpRelay, OnlyWellFormedConnNamesAreAccepted) {
    start();
    // The first four names fail on length or characters: 5 characters, a space, slashes, 65
    // characters. The valid one comes last, so once its accept is seen the bad ones have been
    // announced before it.
    relay.announce({"short", "has space1", "slash/in/it", std::string(65, 'x'), "valid-name_01"});
    for (int i = 0; i < 300 && relay.accept_attempts() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Leaves time for a late accept of a bad name to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay.accept_attempts(), 1);
    EXPECT_EQ(relay.host_opens(), 1);  // a refused accept leaves the room open
}

TEST_F(MpRelay, RefusalsEndTheStart) {
    // The same `mp` is started again in each round, so a failed start must leave nothing running
    // behind. An empty word falls to relay_down.
    for (auto [word, out] : std::vector<std::pair<std::string, std::string>>{
             {"cap", "relay_cap"}, {"auth", "relay_auth"}, {"unverified", "relay_unverified"}, {"", "relay_down"}}) {
        relay.refuse_next(403, word);
        EXPECT_EQ(error_of([&] { start(); }), out);
        EXPECT_FALSE(multiplayer::mp_status(mp).running);
    }
    relay.silent_next();
    EXPECT_EQ(error_of([&] { start(); }), "relay_down");
}

TEST_F(MpRelay, ClosingWordsEndTheRoom) {
    for (const std::string reason : {"expired", "cap", "replaced"}) {
        start();
        ASSERT_TRUE(wait_state("open")) << reason;  // the relay holds this room's socket now
        relay.send_closing(reason);
        ASSERT_TRUE(wait_state("closed")) << reason;
        // The closing word is kept bare, "cap" and not "relay_cap", unlike the refusal word in
        // ReconnectsWithGrowingWaits.
        EXPECT_EQ(relay_status()->reason, reason);
        // Losing the room does not stop the host, so mp_stop() is needed before the next round can
        // start.
        EXPECT_TRUE(multiplayer::mp_status(mp).running);
        multiplayer::mp_stop(mp, rt);
    }
}

TEST_F(MpRelay, ReconnectsWithGrowingWaits) {
    start();
    relay.refuse_next(429, "slow_down", 2);
    relay.drop_host();
    ASSERT_TRUE(relay.wait_host_opens(2, 5s));
    ASSERT_TRUE(wait_state("open"));
    {
        std::lock_guard lock(m);
        // The first wait of 1 s precedes an attempt that is refused, 2 s the second refusal, and 4
        // s the attempt that succeeds, so the wait doubles each time.
        EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 4}));
    }
    // Only the first opening carried the bearer; the reopening went without it.
    EXPECT_EQ(relay.bearer_seen(), (std::vector<bool>{true, false}));
    // A refusal with another word closes the room for good.
    relay.refuse_next(403, "full");
    relay.drop_host();
    ASSERT_TRUE(wait_state("closed"));
    EXPECT_EQ(relay_status()->reason, "relay_full");
}

TEST_F(MpRelay, TeardownClosesTheRoomAfterHalfASecond) {
    start();
    ASSERT_TRUE(relay.wait_host_opens(1, 2s));
    multiplayer::mp_stop(mp, rt);
    // mp_stop() returns while the relay still holds the socket. The first check shows that it
    // isn't cut at once, and the second allows far more than the delay so a slow machine still
    // passes.
    EXPECT_FALSE(relay.wait_host_closed(100ms));
    EXPECT_TRUE(relay.wait_host_closed(5s));
}

}  // namespace
TEST_F(MpRelay, GuestTunnelReachesTheHostThroughTheRelay) {
    auto st = start();
    ASSERT_TRUE(st.relay);
    multiplayer::RelayTunnels tunnels;
    const std::string addr = st.relay->addr;
    const std::string local = tunnels.tunnel(rt, addr);
    ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
    // Asking again for the same address reuses the listener, so the count stays at one.
    EXPECT_EQ(tunnels.tunnel(rt, addr), local);
    EXPECT_EQ(tunnels.listeners(), 1u);
    const auto port = static_cast<std::uint16_t>(std::stoi(local.substr(10)));
    {
        GuestConnection guest(port, st.fingerprint);
        EXPECT_EQ(guest.request("GET", "/mp/cards").status, 401u);
    }
    // A connection made while the relay turns joins away is closed; the next one tries again.
    relay.refuse_joins(true);
    // The local listener still accepts the connection; the failure comes when the join behind it
    // is refused, so either the handshake or the request may throw.
    EXPECT_ANY_THROW(GuestConnection(port, st.fingerprint, 3s).request("GET", "/mp/cards"));
    relay.refuse_joins(false);
    {
        GuestConnection guest(port, st.fingerprint);
        EXPECT_EQ(guest.request("GET", "/mp/cards").status, 401u);
    }
    const auto joins = relay.join_targets();
    // The refused join is counted too: one before it, the refused one, and one after.
    ASSERT_EQ(joins.size(), 3u);
    const std::string prefix = "/v1/join/room-abcdef12?c=";
    EXPECT_EQ(joins[0].rfind(prefix, 0), 0u);
    EXPECT_EQ(joins[0].size(), prefix.size() + 16);  // one client id for the process
    EXPECT_EQ(joins[1], joins[0]);
    EXPECT_EQ(joins[2], joins[0]);
}

// Echoes the first connection to `a` until it ends; with `end_after_one` it closes its side
// after the first answer.
core::Task<void> echo_server(boost::asio::ip::tcp::acceptor& a, bool end_after_one) {
    namespace net = boost::asio;
    // as_tuple returns errors as values, so a closed acceptor ends the coroutine quietly instead
    // of throwing. The acceptor is held by reference and must outlive this coroutine.
    auto [ec, s] = co_await a.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    std::vector<char> buf(70000);
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        if (rec) co_return;
        auto [wec, wn] = co_await net::async_write(s, net::buffer(buf.data(), n), net::as_tuple(net::use_awaitable));
        // Returning destroys the socket, and that is how the server side ends its connection.
        if (wec || end_after_one) co_return;
    }
}

// The local server's listener (on its strand), the host room, then the runtime.
template <class Strand>
void end_path(core::Runtime& rt, const Strand& strand, boost::asio::ip::tcp::acceptor& server, RelayRoom& room) {
    // The acceptor is used on this strand by echo_server(), so it is closed there rather than from
    // the test's thread. It is captured by reference, so callers keep it alive until shutdown()
    // has returned.
    boost::asio::post(strand, [&server] {
        boost::system::error_code ec;
        server.close(ec);
    });
    room.close();
    rt.shutdown();
}

// The whole path without TLS: guest tunnel, relay, host bridge and a plain echo server, with
// pieces around the bridge's 16 KiB read and far beyond it, so a frame split or a reused buffer
// that is not emptied shows as changed bytes.
TEST(MpRelayTunnel, BytesPassUnchangedBothWays) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    fakes::FakeRelay relay;
    const auto strand = rt.make_strand();
    // Port 0 lets the system pick a free port, which local_endpoint() reports to the room below.
    tcp::acceptor server(strand, {net::ip::make_address("127.0.0.1"), 0});
    rt.spawn_on(strand, "test echo", echo_server(server, false));
    RelayRoom room(rt, relay, server.local_endpoint());
    // This context is never run, as the guest socket uses blocking calls only.
    net::io_context io;
    tcp::socket guest(io);
    guest.connect({net::ip::make_address("127.0.0.1"), room.tunnel_port});
    std::uint32_t seed = 7;
    for (std::size_t size : {1, 100, 16383, 16384, 16385, 40000, 1 << 20}) {
        std::string sent(size, '\0');
        // A fixed seed gives the same bytes on each run. The top byte is taken because the low
        // bits of such a generator repeat quickly, which could hide shifted or swapped pieces.
        // Unsigned overflow simply wraps.
        for (auto& c : sent) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
        net::write(guest, net::buffer(sent));
        std::string got(size, '\0');
        // Reads exactly `size` bytes, however the path has split them.
        net::read(guest, net::buffer(got));
        // EXPECT_TRUE on the comparison keeps up to 1 MiB of raw bytes out of a failure message.
        EXPECT_TRUE(got == sent) << size;
    }
    guest.close();
    end_path(rt, strand, server, room);
}

// Whichever end goes first, the bridge on that side says goodbye with a close frame that
// carries no code, rather than just dropping its relay connection.
TEST(MpRelayTunnel, AnEndingBridgeSendsACloseFrameWithoutACode) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    enum class Ender { GuestClient, HostServer, HostRoom };
    struct Case {
        Ender ender;
        std::string side;  // where the relay should read the close frame
    };
    for (const auto& c : std::vector<Case>{{Ender::GuestClient, "guest"}, {Ender::HostServer, "host"}, {Ender::HostRoom, "host"}}) {
        core::Runtime rt{core::RuntimeOptions{2, 2}};
        fakes::FakeRelay relay;
        const auto strand = rt.make_strand();
        tcp::acceptor server(strand, {net::ip::make_address("127.0.0.1"), 0});
        // Only in the HostServer case does the echo server leave after its first answer, so no
        // explicit close is needed for it below.
        rt.spawn_on(strand, "test echo", echo_server(server, c.ender == Ender::HostServer));
        RelayRoom room(rt, relay, server.local_endpoint());
        net::io_context io;
        tcp::socket guest(io);
        guest.connect({net::ip::make_address("127.0.0.1"), room.tunnel_port});
        net::write(guest, net::buffer(std::string("ping")));
        std::string got(4, '\0');
        net::read(guest, net::buffer(got));
        // The echo proves that both bridges are up before one end goes away.
        EXPECT_EQ(got, "ping");
        if (c.ender == Ender::GuestClient) guest.close();
        if (c.ender == Ender::HostRoom) room.close();
        // The 0 means a close frame was read and had no code; an empty optional would not match
        // it.
        EXPECT_EQ(relay.wait_close_from(c.side, 10s), std::optional<std::uint16_t>(0)) << c.side;
        guest.close();
        // In the HostRoom case this closes the room a second time, so RelayRoom::close() has to
        // bear being called twice.
        end_path(rt, strand, server, room);
    }
}

TEST(MpRelayTunnel, AddressRules) {
    core::Runtime rt{core::RuntimeOptions{1, 1}};
    multiplayer::RelayTunnels tunnels;
    struct Case {
        std::string addr;
        std::string failure;  // "" when accepted
    };
    // Room names run from 8 to 64 characters, with both limits tried on each side. Nothing may
    // follow the name, neither a slash nor a query. No fake relay runs here, so an accepted
    // address only shows that a local listener was opened.
    const std::vector<Case> cases{
        {"192.168.1.4:8790", ""},             // direct: unchanged
        {"host.example:8790", ""},
        {"ws://127.0.0.1:9/v1/join/abcdefg", "unreachable"},  // room of 7
        {"ws://127.0.0.1:9/v1/join/abcdefgh/", "unreachable"},
        {"ws://127.0.0.1:9/v1/join/abcdefgh?x=1", "unreachable"},
        {"wss://relay.example/v1/room/abcdefgh", "unreachable"},
        {"ws://127.0.0.1:9/v1/join/" + std::string(65, 'a'), "unreachable"},
        {"ws://127.0.0.1:9/v1/join/abcdefgh", ""},
        {"wss://relay.example/v1/join/" + std::string(64, 'a'), ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(failure_of([&] { out = tunnels.tunnel(rt, c.addr); }), c.failure) << c.addr;
        if (!c.failure.empty()) continue;
        // This also matches wss. Relay addresses are swapped for a loopback one, while direct
        // addresses pass through untouched.
        if (c.addr.starts_with("ws")) {
            EXPECT_EQ(out.rfind("127.0.0.1:", 0), 0u) << out;
        } else {
            EXPECT_EQ(out, c.addr);
        }
    }
    // Only the two accepted relay addresses opened a listener; direct and refused ones left none
    // behind.
    EXPECT_EQ(tunnels.listeners(), 2u);
    rt.shutdown();
}

}  // namespace ovik::test
