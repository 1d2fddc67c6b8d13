// The direct-sync worker on a stand-in endpoint that binds a real UDP socket: one start per
// vault and only for a member whose sync is on, the stored port and its rebind, the endpoint
// key, the dial gap and the redial list, the stops, the router mapping against the loopback PCP
// gateway and its release at start, and the status the page reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "fakes/pcp_gateway.hpp"
#include "fakes/relay.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"
#include "notes_device_fixture.hpp"
#include "platform/paths.hpp"
#include "support/error_of.hpp"
#include "support/firewalld_bus.hpp"
#include "support/scoped_env.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/direct/direct_portmap.hpp"
#include "sync/direct/firewall.hpp"
#include "sync/direct/direct_status.hpp"
#include "sync/links/direct_worker.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/commands/status.hpp"

using namespace ovik;
namespace quic = ovik::platform::quic;
using boost::asio::ip::udp;

namespace {

// An endpoint that only holds its UDP port and says what it was told.
class WorkerHeldEndpoint final : public quic::Endpoint {
public:
    // The socket is really bound, so a port held by someone else fails with the system's own
    // error, which the worker has to handle. The id is derived from the configured secret, so a
    // kept or changed key shows in it.
    WorkerHeldEndpoint(core::Runtime& rt, const quic::EndpointConfig& c) : socket_(rt.io_context()), id_(core::ed25519_public(c.secret)) {
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.bind(c.v4, ec);
        if (ec) throw Error(ec.message());
    }
    quic::EndpointId id() const override { return id_; }
    std::uint16_t port() const override { return socket_.local_endpoint().port(); }
    void add_own_addr(quic::UdpAddr a) override { own_.push_back(a); }
    std::vector<quic::UdpAddr> own_addrs() const override { return own_; }
    core::Task<std::shared_ptr<quic::Connection>> accept() override { co_return nullptr; }
    core::Task<std::shared_ptr<quic::Connection>> connect(quic::EndpointId, std::vector<quic::UdpAddr>,
                                                          std::chrono::milliseconds) override {
        throw Error("not here");
    }
    // Closing the socket frees the port, so a later start can bind the stored one again. The flag
    // is atomic because a close in the background is watched from the test's thread.
    core::Task<void> close(std::chrono::milliseconds) override {
        closed = true;
        boost::system::error_code ec;
        socket_.close(ec);
        co_return;
    }
    std::atomic<bool> closed{false};

private:
    udp::socket socket_;
    quic::EndpointId id_;
    std::vector<quic::UdpAddr> own_;
};

core::Task<void> worker_noop() { co_return; }

// Polls for up to about five seconds (500 times 10 ms). The condition is evaluated once more at
// the end, so one met during the last sleep still counts.
template <class F>
bool worker_eventually(F&& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// A router that answers only once the test lets it: a grant with an outside address.
struct RouterGate {
    std::atomic<int> asked{0};
    std::atomic<bool> open{false};
};
// The gate is passed as a shared pointer by value, so the waiting coroutine keeps it alive. It
// waits on a timer rather than sleeping, which leaves the runtime's thread free for other tasks.
// The grant uses the asked port both inside and outside.
core::Task<multiplayer::MapGrant> worker_gated_map(std::shared_ptr<RouterGate> gate, std::uint16_t port) {
    ++gate->asked;
    while (!gate->open.load()) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return multiplayer::MapGrant{
        multiplayer::MapRecord{"natpmp", "192.168.7.1", "192.168.7.2", port, port, std::nullopt, 3600, multiplayer::Proto::Udp},
        "203.0.113.9"};
}

// Standard error into a pipe while it lives, so a test can wait for a line that a task on the
// runtime writes.
class StderrWatch {
public:
    // Buffered output is flushed before the switch, so it still reaches the old target and does
    // not show up in the watched text.
    StderrWatch() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
    }
    // The old target is put back before the pipe's ends close, so tasks still running write there
    // and not into a pipe without a reader.
    ~StderrWatch() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // A copy would close the same descriptors a second time.
    StderrWatch(const StderrWatch&) = delete;
    StderrWatch& operator=(const StderrWatch&) = delete;

    // True once `what` was written, within 5 s; everything read is in text().
    bool wait_for(std::string_view what) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (text_.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fds_[0], POLLIN, 0};
            // The read happens only when poll reports something, because reading an empty pipe
            // would block past the deadline. A quiet 50 ms just leads back to the loop's checks.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const auto n = ::read(fds_[0], buf, sizeof buf);
            if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_.find(what) != std::string::npos;
    }
    const std::string& text() const { return text_; }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
};

const std::int64_t kWorkerNow = test::kNotesNow;

// One device of a group of two (this one and kDevB), its application data in a folder of its own.
struct Worker {
    test::TempFolder home;
    // Comes ahead of the members below, so that app_data_dir() leads into this folder from the
    // start.
    test::ScopedEnvVar data{"XDG_DATA_HOME", home.path()};
    core::Runtime rt;
    core::HttpEngine http{rt};
    test::SharedLibrary lib;
    test::NotesDevice d{test::kDevA, lib.library, lib.secret, lib.folder.path()};
    sync::SyncState state;
    std::vector<std::shared_ptr<WorkerHeldEndpoint>> opened;
    std::vector<std::string> dialled;
    std::vector<std::pair<std::string, std::string>> peers;
    std::vector<std::string> ended;
    std::atomic<int> direct_events{0};  // raised by the mapping's task too
    int firewall_events = 0, sessions_stopped = 0, rooms_stopped = 0;
    std::mutex mu;
    sync::DeviceIdentity me;

    // Replaces the operations that would reach the network with ones that record the call or give
    // a fixed answer. The router's operations and the room's view are not set here; tests that
    // need them set them before the start.
    explicit Worker(bool sync_on = true) {
        auto& ops = state.direct.ops;
        ops.open = [this](quic::EndpointConfig c) {
            auto e = std::make_shared<WorkerHeldEndpoint>(rt, c);
            std::lock_guard hold(mu);
            opened.push_back(e);
            return std::shared_ptr<quic::Endpoint>(e);
        };
        ops.accept_loop = [](sync::DirectCtx, std::shared_ptr<quic::Endpoint>) { return worker_noop(); };
        ops.dial = [this](sync::DirectCtx, std::shared_ptr<quic::Endpoint>, sync::PeerAddr, std::string device) {
            std::lock_guard hold(mu);
            dialled.push_back(std::move(device));
            return worker_noop();
        };
        ops.sessions_stop_all = [this](sync::DirectTables&) { ++sessions_stopped; };
        ops.room_stop_all = [this] { ++rooms_stopped; };
        ops.peers = [this](sync::DirectTables&) { return peers; };
        ops.note = [](sync::DirectTables&) { return std::optional<std::string>("the last word"); };
        ops.ended_recent = [this](sync::DirectTables&, std::int64_t, std::int64_t) { return ended; };
        ops.lan_ip = [] { return std::optional<std::string>("192.168.7.2"); };
        ops.global_ipv6 = [] { return std::optional<std::string>(); };
        // The identity is needed before member(), which puts its id and public key into the
        // roster.
        me = sync::sync_context_get(state, d.root);
        // Without a saved key sync counts as off for this vault, and the worker must not start.
        if (sync_on) sync::sync_key_save(d.vault, d.db, lib.secret);
        member(true);
        sync::outbox_save(d.vault, d.db, {});
    }
    // The runtime is declared before the state and the lists that its tasks use, so by itself it
    // would be destroyed after them. Shutting it down here ends the tasks while those members
    // still exist.
    ~Worker() { rt.shutdown(); }

    // Replaces the whole roster. The other device is in it either way; this one is added, with its
    // own public key, only when listed.
    void member(bool listed) {
        std::vector<sync::Member> roster{{test::kDevB, std::string(64, 'b'), std::nullopt, "Desk", 1, false, std::nullopt}};
        if (listed)
            roster.push_back({me.id, core::hex(sync::device_public_own(state.devices, me, d.vault)), std::nullopt, "Laptop", 1, false,
                              std::nullopt});
        sync::roster_replace(d.vault, d.db, roster);
    }
    // Builds a new environment on each call around the same state. Its event callback counts two
    // event names and ignores the others.
    sync::DirectEnv env() {
        return {rt, state, d.vault, d.db, d.root, platform::app_data_dir(), [this](std::string_view e) {
                    if (e == "sync://direct") ++direct_events;
                    if (e == "sync://firewall") ++firewall_events;
                }};
    }
    std::filesystem::path app_data() { return platform::app_data_dir(); }
    nlohmann::json file(const std::string& key) { return sync::device_file_get(state.devices, app_data(), key); }
    nlohmann::ordered_json status() { return sync::sync_direct_status_build(state.direct); }
    // Needs a running worker: when it is off the status holds null here, and reading that as a
    // string throws.
    std::string endpoint() { return status()["endpoint"].get<std::string>(); }
};

// Gives the hex public key of a fixed seed, so the id is well formed and the same on each run.
std::string worker_seeded_endpoint(std::uint8_t b) {
    core::Key seed{};
    seed.fill(b);
    return core::hex(core::ed25519_public(seed));
}

// A port from the endpoint's range that this test holds with a socket of its own.
std::unique_ptr<udp::socket> worker_held_port(core::Runtime& rt) {
    // Starts between 61000 and 64999 depending on the process id, so that test processes running
    // side by side tend to try different ports, and steps down by 7 while above 49152. The port
    // stays held for as long as the returned socket lives.
    for (std::uint16_t p = 61000 + static_cast<std::uint16_t>(::getpid() % 4000); p > 49152; p -= 7) {
        auto s = std::make_unique<udp::socket>(rt.io_context());
        boost::system::error_code ec;
        s->open(udp::v4(), ec);
        if (!ec) s->bind(udp::endpoint(boost::asio::ip::address_v4::any(), p), ec);
        if (!ec) return s;
    }
    return nullptr;
}

}  // namespace

// Ensuring twice must have the effect of once: for the member one endpoint and one event. The
// other rows leave out either the key or the place in the roster, and each alone is enough to keep
// the worker off.
TEST(DirectWorker, StartsOncePerVaultAndOnlyForAMemberWithSyncOn) {
    test::FirewalldBus no_firewalld("public", false);  // not the machine's own, if it runs one
    struct Case {
        const char* what;
        bool key;
        bool listed;
        std::size_t opens;
    } cases[] = {
        {"sync off", false, true, 0},
        {"not a member", true, false, 0},
        {"member", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Worker w(c.key);
        w.member(c.listed);
        sync::direct_sync_ensure(w.env());
        sync::direct_sync_ensure(w.env());
        EXPECT_EQ(w.opened.size(), c.opens);
        EXPECT_EQ(w.status()["on"], c.opens == 1);
        EXPECT_EQ(w.direct_events.load(), static_cast<int>(c.opens));
    }
}

// Stored values below 49152, above 65535 or of the wrong type count as absent: a port is drawn
// instead and written back, so the next call returns the same one.
TEST(DirectWorker, TheStoredPortIsKeptOnlyWhenInRange) {
    test::TempFolder dir;
    sync::DeviceFiles files;
    struct Case {
        nlohmann::json stored;
        bool kept;
    } cases[] = {{50000, true}, {65535, true}, {1024, false}, {70000, false}, {-1, false}, {"x", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        sync::device_file_set(files, dir.path(), "udp_port", c.stored);
        const auto port = sync::direct_udp_port(files, dir.path(), false);
        if (c.kept) {
            EXPECT_EQ(port, c.stored.get<int>());
        }
        EXPECT_GE(port, 49152);
        EXPECT_EQ(sync::device_file_get(files, dir.path(), "udp_port"), port);
    }
    sync::device_file_set(files, dir.path(), "udp_port", 50000);
    // The draw may happen to hit 50000 again, so the test cannot ask for a different port.
    EXPECT_NE(sync::direct_udp_port(files, dir.path(), true), 0);  // fresh: drawn and stored
}

// The stored port is one the test itself holds, so the first bind must fail. The worker says so,
// binds another port and stores that one for the next start.
TEST(DirectWorker, AHeldPortIsNamedAndAnotherOneBound) {
    test::FirewalldBus no_firewalld("public", false);  // not the machine's own, if it runs one
    Worker w;
    auto holder = worker_held_port(w.rt);
    ASSERT_TRUE(holder);
    const auto port = holder->local_endpoint().port();
    sync::device_file_set(w.state.devices, w.app_data(), "udp_port", port);
    testing::internal::CaptureStderr();
    sync::direct_sync_start(w.env());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[sync] direct: port " + std::to_string(port) + " would not bind (";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("); picking another\n"), std::string::npos) << err;
    // Only one endpoint was recorded, because the failed attempt threw in the constructor before
    // it could be added.
    ASSERT_EQ(w.opened.size(), 1u);
    const auto bound = w.opened[0]->port();
    EXPECT_NE(bound, port);
    EXPECT_EQ(w.file("udp_port"), bound);
    // The own record names the bound port; the allow goes past the port (to firewalld's absence).
    EXPECT_EQ(sync::direct_endpoint_snapshot(w.state.direct)->addrs, std::vector<std::string>{"192.168.7.2:" + std::to_string(bound)});
    EXPECT_EQ(test::error_of([&] { sync::firewall_allow(w.state.devices, w.app_data(), w.app_data() / "root-records"); }),
              sync::kNoFirewalldText);
}

// The second start raises its own direct event but no second firewall event, so one run does not
// ask again about the same rule. The close in between is awaited, so each start begins without a
// worker.
TEST(DirectWorker, TheFirstStartOfARunAsksForTheFirewallRuleOnce) {
    // firewalld answers and the endpoint's port is closed in its zone.
    test::FirewalldBus bus("public");
    Worker w;
    sync::direct_sync_start(w.env());
    sync::direct_sync_close(w.env(), true);
    sync::direct_sync_start(w.env());
    EXPECT_EQ(w.opened.size(), 2u);
    EXPECT_EQ(w.direct_events.load(), 2);
    EXPECT_EQ(w.firewall_events, 1);
    sync::direct_sync_close(w.env(), true);
}

// Opens a real QUIC endpoint instead of the held socket, which shows that the worker's
// configuration is one the platform accepts. Both address families have to use the same port
// number.
TEST(DirectWorker, OpensTheQuicEndpointOnItsPort) {
    test::FirewalldBus no_firewalld("public", false);  // not the machine's own, if it runs one
    Worker w;
    EXPECT_EQ(test::error_of([&] { sync::firewall_allow(w.state.devices, w.app_data(), w.app_data() / "root-records"); }),
              sync::kDirectNotStartedText);
    std::shared_ptr<quic::Endpoint> real;
    w.state.direct.ops.open = [&](quic::EndpointConfig c) {
        EXPECT_EQ(c.alpn, "qel-sync/1");
        EXPECT_EQ(c.v4.port(), c.v6->port());
        real = quic::endpoint_open(w.rt, std::move(c));
        return real;
    };
    sync::direct_sync_start(w.env());
    ASSERT_TRUE(real);
    EXPECT_EQ(w.endpoint(), core::hex(real->id()));
    EXPECT_EQ(w.file("udp_port"), real->port());
    // The same call failed with another text before the start. The new text shows that it now gets
    // past the missing endpoint and stops at firewalld.
    EXPECT_EQ(test::error_of([&] { sync::firewall_allow(w.state.devices, w.app_data(), w.app_data() / "root-records"); }),
              sync::kNoFirewalldText);
    sync::direct_sync_close(w.env(), true);
}

// The endpoint's id comes from a key kept in the device's file, so it survives a restart. An entry
// that cannot be decoded does not stop the worker: it makes a new key, and other devices see a new
// id.
TEST(DirectWorker, TheEndpointKeyLastsUntilItIsDamaged) {
    Worker w;
    sync::direct_sync_start(w.env());
    const std::string first = w.endpoint();
    EXPECT_TRUE(sync::endpoint_id_valid(first));
    sync::direct_sync_close(w.env(), true);
    EXPECT_TRUE(w.opened[0]->closed);
    sync::direct_sync_start(w.env());
    EXPECT_EQ(w.endpoint(), first);
    sync::direct_sync_close(w.env(), true);

    auto doc = sync::device_file_read(w.me.file);
    // Edited while the worker is closed, so the next start has to read the damaged entry.
    doc[w.me.slot]["endpoint"] = "not base64!";
    sync::device_file_write(w.me.file, doc);
    sync::direct_sync_start(w.env());
    EXPECT_NE(w.endpoint(), first);
    EXPECT_TRUE(sync::endpoint_id_valid(w.endpoint()));
}

// When the variable is set, its list takes the place of the detected addresses instead of adding
// to them. Entries that are no IP address are dropped, and IPv6 addresses get brackets before the
// port.
TEST(DirectWorker, TheOwnAddressesFollowTheSeam) {
    sync::DirectOps ops;
    ops.lan_ip = [] { return std::optional<std::string>("192.168.7.2"); };
    ops.global_ipv6 = [] { return std::optional<std::string>("2001:db8::5"); };
    struct Case {
        std::optional<std::string> seam;
        std::vector<std::string> addrs;
    } cases[] = {
        {std::nullopt, {"192.168.7.2:50000", "[2001:db8::5]:50000"}},
        {"127.0.0.1", {"127.0.0.1:50000"}},
        {"10.1.2.3,::1,junk", {"10.1.2.3:50000", "[::1]:50000"}},
    };
    for (const auto& c : cases) {
        const test::ScopedEnvVar seam("OVIK_SYNC_DIRECT_ADDRS", c.seam);
        EXPECT_EQ(sync::direct_own_addrs(ops, 50000), c.addrs);
    }
}

TEST(DirectWorker, DialsKeepTheirGapAndEndedSessionsAreDialledAgain) {
    Worker w;
    sync::direct_dial_pass(w.env(), w.me, kWorkerNow);  // no worker: nothing
    sync::direct_sync_start(w.env());
    // One of the two addresses is not usable; the device must be dialled all the same.
    sync::Addr peer{1, worker_seeded_endpoint(3), std::nullopt, {"127.0.0.1:50001", "junk"}, kWorkerNow};
    sync::sync_state_set(w.d.db, "addr:" + test::kDevB, sync::addr_seen_write({4, peer}));
    struct Case {
        std::int64_t at;
        bool dials;
    } cases[] = {{0, true}, {100'000, false}, {119'999, false}, {120'000, true}};
    // The gap is 120'000 and counts from the last real dial: the pass at 0 dials, those at 100'000
    // and 119'999 are too early and do not move the start, and the one at 120'000 dials again.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        sync::direct_dial_pass(w.env(), w.me, kWorkerNow + c.at);
        if (c.dials) ++expected;
        EXPECT_EQ(w.dialled.size(), expected);
    }
    EXPECT_EQ(sync::direct_dial_last(w.state.direct, test::kDevB), kWorkerNow + 120'000);
    EXPECT_FALSE(sync::direct_dial_last(w.state.direct, test::kDevC));

    // A linked device is not dialled; a device whose session ended is, once its gap passed.
    w.peers = {{test::kDevB, "Desk"}};
    // The gap is long over, 280'000 after the last dial, so only the entry in the peer list can
    // hold this dial back.
    sync::direct_dial_pass(w.env(), w.me, kWorkerNow + 400'000);
    EXPECT_EQ(w.dialled.size(), expected);
    w.peers.clear();
    sync::direct_redial_ended(w.env(), kWorkerNow + 400'000);  // nothing ended
    EXPECT_EQ(w.dialled.size(), expected);
    w.ended = {test::kDevB};
    // The redial list keeps to the same gap. This call dials and sets the last time to 400'000, so
    // the next one, 50'000 later, must not.
    sync::direct_redial_ended(w.env(), kWorkerNow + 400'000);
    EXPECT_EQ(w.dialled.size(), expected + 1);
    sync::direct_redial_ended(w.env(), kWorkerNow + 450'000);  // within its gap
    EXPECT_EQ(w.dialled.size(), expected + 1);
}

// Stopping the sessions and closing the worker are separate steps. After a stop alone the status
// still says on; after a close it says off at once, even if the endpoint itself is closed a little
// later.
TEST(DirectWorker, StopsEndTheSessionsAndCloseTheEndpoint) {
    Worker w;
    // With no worker a close stops the sessions and returns.
    sync::direct_sync_close(w.env(), false);
    EXPECT_EQ(w.sessions_stopped, 1);
    EXPECT_EQ(w.rooms_stopped, 1);

    sync::direct_sync_start(w.env());
    sync::sync_direct_stop_all(w.state.direct);  // a vault switch: the worker stays
    EXPECT_EQ(w.sessions_stopped, 2 + 1);        // the start stopped everything once too
    EXPECT_TRUE(w.status()["on"]);
    sync::direct_sync_close(w.env(), false);  // a vault lock: in the background
    EXPECT_FALSE(w.status()["on"]);
    for (int i = 0; i < 200 && !w.opened[0]->closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(w.opened[0]->closed);
    // The next start opens a new endpoint.
    sync::direct_sync_start(w.env());
    EXPECT_EQ(w.opened.size(), 2u);
}

// The grant arrives on a task of its own after the start. It must then appear in four places: the
// status, the device's file, the endpoint's own addresses and the snapshot. The file entry is what
// lets a later run release the mapping.
TEST(DirectWorker, TheRouterMappingIsKeptWhileTheWorkerRuns) {
    Worker w;
    fakes::FakePcpGateway gw(fakes::FakePcpGateway::Mode::Grant);
    multiplayer::PortMapConfig config;
    config.ipv4_probe = [] { return std::optional<boost::asio::ip::address>(boost::asio::ip::make_address("127.0.0.5")); };
    config.ipv6_probe = [] { return std::optional<boost::asio::ip::address_v6>(); };
    config.gateway_port = gw.port();
    config.timeouts = {std::chrono::milliseconds(300), 3, std::chrono::milliseconds(1200)};
    auto mapping = std::make_shared<multiplayer::PortMapping>(w.http, config);
    // Has to come before map is assigned below, so that the direct PCP request is the one the
    // worker uses.
    sync::direct_ops_router(w.state.direct.ops, w.http, config);
    // The router is asked by PCP directly: no search on the fixed SSDP port.
    w.state.direct.ops.map = [mapping](std::uint16_t port) {
        return mapping->portmap_pcp_natpmp(boost::asio::ip::make_address_v4("127.0.0.5"), port, multiplayer::Proto::Udp);
    };
    sync::direct_sync_start(w.env());
    const auto port = w.opened[0]->port();
    ASSERT_TRUE(worker_eventually([&] { return !w.status()["mapped"].is_null(); }));
    const auto map = w.file("udp_map");
    ASSERT_TRUE(map.is_object()) << map.dump();
    EXPECT_EQ(map["via"], "pcp");
    EXPECT_EQ(map["proto"], "udp");
    EXPECT_EQ(w.status()["mapped"], std::to_string(port) + " via pcp");
    const auto own = sync::direct_endpoint_snapshot(w.state.direct)->addrs;
    EXPECT_EQ(own.back(), "203.0.113.9:" + std::to_string(port));
    EXPECT_EQ(w.opened[0]->own_addrs().size(), 1u);
    const auto asked = gw.requests().size();
    sync::direct_sync_close(w.env(), true);
    EXPECT_GT(gw.requests().size(), asked);  // the delete
    EXPECT_TRUE(w.file("udp_map").is_null());

    // A record left by an earlier run is released at start.
    sync::device_file_set(w.state.devices, w.app_data(), "udp_map", map);
    sync::sync_direct_portmap_release(w.rt, w.state.direct, w.state.devices, w.app_data());
    for (int i = 0; i < 300 && w.state.direct.release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(w.state.direct.release.load());
    EXPECT_TRUE(w.file("udp_map").is_null());
}

// A refusal costs only the outside address. The worker stays on with its local address, the reason
// goes to the log, and no mapping is stored that a later run would try to release.
TEST(DirectWorker, ARouterThatRefusesLeavesTheWorkerRunning) {
    Worker w;
    w.state.direct.ops.map = [](std::uint16_t) -> core::Task<multiplayer::MapGrant> { throw Error("pcp/nat-pmp: refused"); };
    // Has to exist before the start, because the line is written by a task that may run at any
    // moment after it.
    StderrWatch err;
    sync::direct_sync_start(w.env());
    const auto port = w.opened.at(0)->port();
    EXPECT_TRUE(err.wait_for("[sync] direct: the router did not map UDP " + std::to_string(port) + " (pcp/nat-pmp: refused)\n"))
        << err.text();
    EXPECT_TRUE(w.status()["on"]);
    EXPECT_TRUE(w.status()["mapped"].is_null());
    EXPECT_TRUE(w.file("udp_map").is_null());
    EXPECT_EQ(sync::direct_endpoint_snapshot(w.state.direct)->addrs.size(), 1u);
}

// A router that takes its time holds up neither the start nor its round, and neither does a
// mapping an earlier run left that is still being released: the router is asked after that
// release, and what it grants joins the worker then, or is deleted again when the worker has
// stopped meanwhile.
TEST(DirectWorker, TheStartWaitsNeitherForTheRouterNorForARelease) {
    Worker w;
    auto gate = std::make_shared<RouterGate>();
    std::atomic<int> wakes{0};
    w.state.worker_wake.add([&wakes] { ++wakes; });
    w.state.direct.ops.map = [gate](std::uint16_t port) { return worker_gated_map(gate, port); };
    std::mutex unmapped_lock;
    std::vector<std::uint16_t> unmapped;
    w.state.direct.ops.unmap = [&](multiplayer::MapRecord r) {
        std::lock_guard hold(unmapped_lock);
        unmapped.push_back(r.external_port);
        return worker_noop();
    };
    // Set by hand to look like a release still under way, so the test decides when it ends.
    w.state.direct.release.store(true);
    // The start runs on a thread of its own, so one that blocks shows up as a timeout after two
    // seconds instead of hanging the test.
    auto start = std::async(std::launch::async, [&w] { sync::direct_sync_start(w.env()); });
    const bool returned = start.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Lets go of both things the start could be waiting for. Otherwise the get() below would block
    // and the failure would not be reported.
    if (!returned) {
        w.state.direct.release.store(false);
        gate->open.store(true);
    }
    start.get();
    ASSERT_TRUE(returned) << "the start waited for the release or the router";
    const auto port = w.opened.at(0)->port();
    EXPECT_TRUE(w.status()["on"]);
    EXPECT_TRUE(w.status()["mapped"].is_null());
    EXPECT_EQ(w.direct_events.load(), 1);
    // Leaves time for a request sent too early to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gate->asked.load(), 0) << "the router was asked while the earlier mapping was being released";
    w.state.direct.release.store(false);
    ASSERT_TRUE(worker_eventually([&] { return gate->asked.load() == 1; }));
    EXPECT_TRUE(w.status()["mapped"].is_null());

    gate->open.store(true);
    ASSERT_TRUE(worker_eventually([&] { return !w.status()["mapped"].is_null(); }));
    EXPECT_EQ(w.status()["mapped"], std::to_string(port) + " via natpmp");
    EXPECT_EQ(w.file("udp_map")["via"], "natpmp");
    EXPECT_EQ(sync::direct_endpoint_snapshot(w.state.direct)->addrs.back(), "203.0.113.9:" + std::to_string(port));
    EXPECT_EQ(w.opened[0]->own_addrs().size(), 1u);
    EXPECT_TRUE(worker_eventually([&] { return w.direct_events == 2; }));
    EXPECT_EQ(wakes.load(), 1);  // a round posts the record with the outside address

    // Stopped while the router answers: its close had no mapping to delete, so the grant goes.
    sync::direct_sync_close(w.env(), true);
    // The awaited close has finished the delete by now, so the list can be read without its lock.
    EXPECT_EQ(unmapped, std::vector<std::uint16_t>{port});
    // The gate is shut again before the restart, so the second request stays open while the worker
    // closes. Its grant arrives only afterwards and must be deleted, leaving no record in the file
    // and waking no further round.
    gate->open.store(false);
    sync::direct_sync_start(w.env());
    ASSERT_TRUE(worker_eventually([&] { return gate->asked.load() == 2; }));
    sync::direct_sync_close(w.env(), false);
    gate->open.store(true);
    ASSERT_TRUE(worker_eventually([&] {
        std::lock_guard hold(unmapped_lock);
        return unmapped.size() == 2;
    }));
    EXPECT_TRUE(worker_eventually([&] { return w.file("udp_map").is_null(); }));
    EXPECT_FALSE(w.status()["on"]);
    EXPECT_TRUE(w.status()["mapped"].is_null());
    EXPECT_EQ(wakes.load(), 1);
}

TEST(DirectWorker, TheEndpointIsRegisteredWithTheRelayAndRunsWithoutIt) {
    Worker w;
    fakes::FakeRelay relay;
    test::ManualClock steady;
    sync::RelaySlowDown window{steady};
    w.state.relay.window = &window;
    w.state.relay.client = [&relay, &window](vault::Vault&, db::Db&) {
        std::string base = relay.base();
        base.replace(0, 2, "http");
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    };
    sync::direct_sync_start(w.env());
    // The registration is already there when the start returns. No relay connection comes of it
    // here, so the status says "off" and the snapshot names no relay, while the start itself still
    // succeeds.
    ASSERT_EQ(relay.sync().endpoints().size(), 1u);
    EXPECT_EQ(w.status()["relay"], "off");
    EXPECT_FALSE(sync::direct_endpoint_snapshot(w.state.direct)->relay);
}

// A period of 20 ms makes several renewals fit into a short test; three show that the task repeats
// and does not stop after one.
TEST(DirectWorker, TheMappingIsRenewedEveryPeriodUntilAborted) {
    core::Runtime rt;
    std::atomic<int> renewals{0};
    sync::DirectOps ops;
    ops.renew = [&renewals](multiplayer::MapRecord) {
        ++renewals;
        return worker_noop();
    };
    multiplayer::MapRecord record{"pcp", "127.0.0.1", "127.0.0.5", 50000, 50000, std::nullopt, 3600, multiplayer::Proto::Udp};
    auto task = sync::direct_portmap_renew_start(rt, ops, record, std::chrono::milliseconds(20));
    for (int i = 0; i < 500 && renewals.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(renewals.load(), 3);
    sync::direct_renewal_abort(task);
    // A renewal already under way at the abort may still finish in these 50 ms. The count is taken
    // after that, and the next 80 ms, four periods, must not change it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int after = renewals.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(renewals.load(), after);
    rt.shutdown();
}

// The status combines the worker's own state with what the operations report. The note is given
// even while the worker is off, and without a room view the room counts as "off".
TEST(DirectWorker, TheStatusSaysWhatRuns) {
    Worker w;
    const auto off = w.status();
    // Comparing the whole text fixes the order of the keys and the use of null as well, so a
    // renamed or missing field fails here.
    EXPECT_EQ(off.dump(), R"({"on":false,"endpoint":null,"relay":"off","relay_error":null,"mapped":null,"peers":[],)"
                          R"("note":"the last word","room":"off","room_peers":[],"room_note":null})");
    w.state.direct.ops.room_view = [] { return sync::RoomView{"connected", {{test::kDevC, "Phone"}}, "room word"}; };
    w.peers = {{test::kDevB, "Desk"}};
    sync::direct_sync_start(w.env());
    const auto on = w.status();
    EXPECT_EQ(on["on"], true);
    EXPECT_EQ(on["endpoint"], w.endpoint());
    EXPECT_EQ(on["relay"], "off");
    // Each peer is a pair of device id and name, in that order.
    EXPECT_EQ(on["peers"].dump(), R"([["d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","Desk"]])");
    EXPECT_EQ(on["room"], "connected");
    EXPECT_EQ(on["room_peers"].dump(), R"([["d3cccccccccccccccccccccccccccccc","Phone"]])");
    EXPECT_EQ(on["room_note"], "room word");
}
