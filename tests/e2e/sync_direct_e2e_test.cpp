// Two real programs holding one library, signed in to the loopback account service and paired
// over the loopback relay, linked live: through the relay's room when the published address
// leads nowhere, and directly over QUIC on 127.0.0.1, where saves travel both ways at once,
// strangers on the port change nothing and a killed program keeps its endpoint and links again;
// and on two test LANs behind masquerading routers, over slow and lossy wires, a library of a
// thousand cards arrives whole and a partition of ten seconds is caught up once it lifts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <random>
#include <thread>

#include "fakes/account_service.hpp"
#include "fakes/relay.hpp"
#include "support/bridge_client.hpp"
#include "support/card_calls.hpp"
#include "support/net_lab.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::kPassword;
using ovik::test::ok;

// Named, not unnamed: its helpers share a unity batch with the other sync tests' own.
namespace direct_e2e {

const std::string kEmail = "ada@example.org";
const std::string kAccountPassword = "long enough pw";

// One program on its own home, in a test network namespace when `ns` names one; restartable
// on the same home.
struct Peer {
    std::filesystem::path home;
    std::vector<std::string> env;
    std::string keychain;
    std::string ns;
    std::unique_ptr<ovik::test::Child> app;
    std::unique_ptr<BridgeClient> page;
    std::uint16_t bridge_port = 0;
    std::string bridge_token;

    void start() {
        std::filesystem::create_directories(home);
        page.reset();
        auto full = ovik::test::child_env(home);
        full.insert(full.end(), env.begin(), env.end());
        if (ns.empty()) {
            app = std::make_unique<ovik::test::Child>(OVIK_BINARY, full);
        } else {
            auto argv = ovik::test::NetLab::exec_in(ns);
            argv.push_back(OVIK_BINARY);
            app = std::make_unique<ovik::test::Child>(argv[0], full, std::vector<std::string>(argv.begin() + 1, argv.end()));
        }
        const Json bridge = Json::parse(app->read_line(30s));
        bridge_port = bridge.at("port").get<std::uint16_t>();
        bridge_token = bridge.at("token");
        // The bridge's loopback is the program's own: made inside its namespace.
        if (ns.empty())
            page = BridgeClient::ipc(bridge_port, bridge_token, "main");
        else
            ovik::test::NetLab::inside(ns, [&] { page = BridgeClient::ipc(bridge_port, bridge_token, "main"); });
    }
    void kill() {
        page.reset();
        app.reset();
    }
    // The person quits: the main window is closed (the second close goes through at once), and
    // the program ends by itself.
    void quit() {
        auto desktop = BridgeClient::platform(bridge_port, bridge_token);
        for (int i = 0; i < 2; ++i) desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
        ASSERT_TRUE(app->wait_exit(60s).has_value());
        kill();
    }
    std::string root() const { return (home / "Documents" / "qel-vode" / "library").string(); }
    void open_library() {
        ok(page->invoke("claim_data_root", {{"root", root()}, {"accountId", "default"}}));
        ok(page->invoke("db_init", {{"dbPath", root() + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    }
    void unlock() {
        ok(page->invoke("vault_unlock_password", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                                  {"keychainAccount", keychain},
                                                  {"password", kPassword},
                                                  {"remember", false}},
                        60s));
        open_library();
    }
    void sign_in() { ok(page->invoke("qel_sign_in_password", {{"email", kEmail}, {"password", kAccountPassword}}, 30s)); }
    std::string device() { return ok(page->invoke("sync_status"))["device"]; }
    Json direct() { return ok(page->invoke("sync_direct_status", Json::object(), 30s)); }
    void sync_now() { page->invoke("sync_now", Json::object(), 60s); }
    void save_card(const std::string& id, const std::string& name) { ovik::test::card_save_named(*page, id, name); }
    std::string card_name(const std::string& id) { return ovik::test::card_name_of(*page, id); }
    std::string picture(const std::string& key) { return ovik::test::picture_of(*page, key); }
    std::uint16_t udp_port() {
        const Json f = Json::parse(ovik::test::read_file(home / "data" / "vode.qel.desktop" / "sync-device.json"));
        const Json& p = f.at("udp_port");
        return static_cast<std::uint16_t>(p.is_string() ? std::stoi(p.get<std::string>()) : p.get<int>());
    }
};

bool lists(const Json& pairs, const std::string& device) {
    for (const auto& p : pairs)
        if (p.is_array() && !p.empty() && p[0] == device) return true;
    return false;
}

// Waits for `done`, with a Sync now on both every few seconds so rounds publish and dial.
template <class F>
bool settle(Peer& a, Peer& b, std::chrono::seconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto next_round = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= next_round) {
            b.sync_now();
            a.sync_now();
            next_round = std::chrono::steady_clock::now() + 5s;
        }
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// Waits for `done` with a Sync now on both every half second, as a person pressing it.
template <class F>
bool pressing(Peer& a, Peer& b, std::chrono::seconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        b.sync_now();
        a.sync_now();
        std::this_thread::sleep_for(500ms);
    }
    return done();
}

// Waits for `done` without asking for a round: what live sessions carry.
template <class F>
bool soon(F done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// The account service and the relay (made through `where`, so their sockets live where it runs
// them), and two programs holding one library (b put back from a's recovery phrase), both
// signed in and paired.
struct PairedLab {
    std::filesystem::path base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    std::unique_ptr<ovik::fakes::FakeAccountService> svc;
    std::unique_ptr<ovik::fakes::FakeRelay> relay;
    Peer a, b;
    std::string ida, idb;

    explicit PairedLab(const std::function<void(const std::function<void()>&)>& where = [](const std::function<void()>& f) { f(); }) {
        where([&] {
            svc = std::make_unique<ovik::fakes::FakeAccountService>();
            relay = std::make_unique<ovik::fakes::FakeRelay>();
        });
        svc->add_account(kEmail, kAccountPassword);
        relay->sync().set_token_check([s = svc.get()](const std::string& token) { return s->access_owner(token) == kEmail; });
    }

    // `addrs`: what each publishes as its address (empty: what it finds); `before_pair` runs on
    // a's fresh library.
    void start(const std::string& addrs, const std::string& ns_a = "", const std::string& ns_b = "",
               const std::function<void(Peer&)>& before_pair = {}) {
        std::vector<std::string> env{"OVIK_ACCOUNT_API=" + svc->base_url(), "QEL_RELAY_URL=" + relay->base()};
        if (!addrs.empty()) env.push_back("OVIK_SYNC_DIRECT_ADDRS=" + addrs);
        const std::string keychain = "e2e-sync-direct-" + std::to_string(::getpid());
        a = Peer{base / "a", env, keychain + "-a", ns_a, nullptr, nullptr};
        b = Peer{base / "b", env, keychain + "-b", ns_b, nullptr, nullptr};
        a.start();
        b.start();
        const Json kit = ok(a.page->invoke("vault_init", {{"accountPath", (a.home / "data" / "ovik-account.json").string()},
                                                          {"keychainAccount", a.keychain},
                                                          {"username", "reader"},
                                                          {"password", kPassword},
                                                          {"remember", false}},
                                           60s));
        a.open_library();
        if (before_pair) before_pair(a);
        ok(b.page->invoke("vault_recover",
                          {{"keychainAccount", b.keychain}, {"mnemonic", kit["mnemonic"]}, {"recoveryFileContents", ""}}, 60s));
        b.open_library();
        a.sign_in();
        b.sign_in();
        ida = a.device();
        idb = b.device();
        ok(a.page->invoke("sync_enable", {{"name", "Desk"}}, 30s));
        const Json pairing = ok(a.page->invoke("sync_pair_start"));
        ok(b.page->invoke("sync_pair_join", {{"payload", pairing["payload"]}, {"name", "Laptop"}}, 30s));
        ok(a.page->invoke("sync_poll", Json::object(), 30s));
        ok(b.page->invoke("sync_poll", Json::object(), 30s));
    }
    // Each lists the other as linked directly.
    bool linked() { return lists(a.direct()["peers"], idb) && lists(b.direct()["peers"], ida); }
};

}  // namespace direct_e2e

using direct_e2e::PairedLab;
using direct_e2e::Peer;
using direct_e2e::lists;
using direct_e2e::pressing;
using direct_e2e::settle;
using direct_e2e::soon;

TEST(SyncDirectE2e, AnAddressThatLeadsNowhereMeetsInTheRelayRoom) {
    ovik::test::private_network();  // the worker looks for a router: none beyond loopback
    PairedLab lab;
    lab.start("192.0.2.1");
    Peer& a = lab.a;
    Peer& b = lab.b;
    ASSERT_TRUE(settle(a, b, 90s, [&] {
        const Json sa = a.direct(), sb = b.direct();
        return sa["room"] == "connected" && lists(sa["room_peers"], lab.idb) && lists(sb["room_peers"], lab.ida);
    })) << a.direct().dump() << "\n" << b.direct().dump();
    EXPECT_EQ(a.direct()["peers"], Json::array());

    // A save reaches the other side without a round.
    a.save_card("r1", "Roomy");
    EXPECT_TRUE(soon([&] { return b.card_name("r1") == "Roomy"; }));
}

TEST(SyncDirectE2e, LoopbackLinkCarriesSavesBothWaysAndSurvivesStrangersAndAKill) {
    ovik::test::private_network();  // the worker looks for a router: none beyond loopback
    PairedLab lab;
    lab.start("127.0.0.1");
    Peer& a = lab.a;
    Peer& b = lab.b;
    const std::string gift = ovik::test::noise_picture_uri(3'000, 7);
    a.save_card("c1", "Ann");
    ok(a.page->invoke("image_set", {{"key", "asset_gift"}, {"dataUri", gift}, {"encrypt", true}}, 30s));
    auto linked = [&] { return lab.linked(); };
    ASSERT_TRUE(settle(a, b, 60s, linked)) << a.direct().dump() << "\n" << b.direct().dump();
    const Json status = a.direct();
    EXPECT_EQ(status["on"], true);
    EXPECT_EQ(status["relay"], "off");
    EXPECT_EQ(status["relay_error"], nullptr);
    EXPECT_EQ(status["peers"], Json::array({Json::array({lab.idb, "Laptop"})})) << status.dump();
    ASSERT_TRUE(status["endpoint"].is_string());
    EXPECT_EQ(status["endpoint"].get<std::string>().size(), 64u);

    // What a had before the link arrives over it; then saves travel each way within moments.
    EXPECT_TRUE(soon([&] { return b.card_name("c1") == "Ann" && b.picture("asset_gift") == gift; }, 20s));
    a.save_card("c2", "Bea");
    EXPECT_TRUE(soon([&] { return b.card_name("c2") == "Bea"; }));
    b.save_card("c3", "Cy");
    EXPECT_TRUE(soon([&] { return a.card_name("c3") == "Cy"; }));

    // Junk datagrams and an outside QUIC client on b's port leave the link as it was.
    const std::uint16_t port = b.udp_port();
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
        const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
        std::mt19937 gen(3);
        for (std::size_t n : {1u, 20u, 1200u, 1500u}) {
            std::string junk(n, '\0');
            for (auto& c : junk) c = static_cast<char>(gen() & 0xff);
            s.send_to(boost::asio::buffer(junk), to);
        }
        std::string long_header(1200, '\0');
        long_header[0] = static_cast<char>(0xc0);  // a long header of version 0: asks for negotiation
        s.send_to(boost::asio::buffer(long_header), to);
    }
    ovik::test::Child stranger("/usr/bin/timeout", ovik::test::child_env(lab.base / "stranger"),
                               {"10", "gtlsclient", "-q", "--timeout=3s", "--exit-on-all-streams-close", "127.0.0.1",
                                std::to_string(port), "https://localhost/"});
    EXPECT_TRUE(stranger.wait_exit(15s).has_value());
    EXPECT_TRUE(linked());
    const Json after = b.direct();
    EXPECT_EQ(after["note"], nullptr) << after.dump();
    a.save_card("c4", "Dee");
    EXPECT_TRUE(soon([&] { return b.card_name("c4") == "Dee"; }));

    // a killed outright and started again: the same endpoint, what it had received, and a
    // new link that brings what was saved meanwhile.
    const std::string endpoint_a = status["endpoint"];
    a.kill();
    b.save_card("c5", "Eve");
    // b gives the silent connection up after its idle time.
    EXPECT_TRUE(soon([&] { return b.direct()["peers"].empty(); }, 45s));
    a.start();
    a.unlock();
    EXPECT_EQ(a.card_name("c3"), "Cy");
    ASSERT_TRUE(settle(a, b, 60s, linked)) << a.direct().dump() << "\n" << b.direct().dump();
    EXPECT_EQ(a.direct()["endpoint"], endpoint_a);
    EXPECT_TRUE(soon([&] { return a.card_name("c5") == "Eve"; }, 20s));
    a.save_card("c6", "Fay");
    EXPECT_TRUE(soon([&] { return b.card_name("c6") == "Fay"; }));
}

// a quit, and then killed outright, and started again each time while b runs on: a's first
// rounds bring the link back, long before b would give up a connection it still holds for the
// old a or dial a again after its pause between two dials of one device.
TEST(SyncDirectE2e, ARestartedDeviceRelinksWithinMomentsOfItsFirstRound) {
    ovik::test::private_network();  // the worker looks for a router: none beyond loopback
    PairedLab lab;
    lab.start("127.0.0.1");
    Peer& a = lab.a;
    Peer& b = lab.b;
    auto linked = [&] { return lab.linked(); };
    ASSERT_TRUE(pressing(a, b, 60s, linked)) << a.direct().dump() << "\n" << b.direct().dump();
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "quit");
        if (killed)
            a.kill();
        else
            a.quit();
        a.start();
        a.unlock();
        // The old a's connection on b waits 30 s of silence before it ends, and b's next dial of
        // a 120 s after its last: a generous bound that neither path meets.
        EXPECT_TRUE(pressing(a, b, 20s, linked)) << a.direct().dump() << "\n" << b.direct().dump();
    }
    b.save_card("back", "Back again");
    EXPECT_TRUE(soon([&] { return a.card_name("back") == "Back again"; }));
}

TEST(SyncDirectE2e, TwoLansBehindRoutersCarryALibraryAndComeBackAfterAPartition) {
    using ovik::test::NetLab;
    if (!NetLab::available() || ::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "needs root, the lab's tools and socat";
    NetLab net;
    const auto wan = net.space("wan"), r1 = net.space("r1"), r2 = net.space("r2"), l1 = net.space("l1"), l2 = net.space("l2");
    net.cable(r1, "up0", "10.50.1.1/24", wan, "w1", "10.50.1.2/24");
    net.cable(r2, "up0", "10.50.2.1/24", wan, "w2", "10.50.2.2/24");
    net.wire(l1, "t0", "10.61.0.2/24", r1, "t1", "10.61.0.1/24", 50, 5);
    net.wire(l2, "t0", "10.62.0.2/24", r2, "t1", "10.62.0.1/24", 50, 5);
    net.default_route(l1, "10.61.0.1");
    net.default_route(l2, "10.62.0.1");
    net.default_route(r1, "10.50.1.2");
    net.default_route(r2, "10.50.2.2");
    net.nat_router(r1, "up0");
    net.nat_router(r2, "up0");

    // The services listen on the wide side's loopback; each LAN's loopback carries their ports
    // to its router's neighbour on the wide side, which hands them to its own loopback.
    PairedLab lab([&](const std::function<void()>& f) { NetLab::inside(wan, f); });
    std::vector<std::unique_ptr<ovik::test::Child>> forwards;
    auto forward = [&](const std::string& ns, const std::string& listen, const std::string& to, const std::string& port) {
        auto argv = NetLab::exec_in(ns);
        argv.insert(argv.end(), {"/usr/bin/socat", "TCP-LISTEN:" + port + ",bind=" + listen + ",fork,reuseaddr", "TCP:" + to + ":" + port});
        forwards.push_back(std::make_unique<ovik::test::Child>(argv[0], ovik::test::child_env(lab.base / "socat"),
                                                               std::vector<std::string>(argv.begin() + 1, argv.end())));
    };
    for (const std::string& url : {lab.svc->base_url(), lab.relay->base()}) {
        const std::string port = url.substr(url.rfind(':') + 1);
        forward(wan, "10.50.1.2", "127.0.0.1", port);
        forward(wan, "10.50.2.2", "127.0.0.1", port);
        forward(l1, "127.0.0.1", "10.50.1.2", port);
        forward(l2, "127.0.0.1", "10.50.2.2", port);
    }
    std::this_thread::sleep_for(300ms);

    constexpr int kCards = 1000;
    lab.start("", l1, l2, [](Peer& a) {
        for (int i = 0; i < kCards; ++i) a.save_card("lab-" + std::to_string(i), "Card " + std::to_string(i));
    });
    Peer& a = lab.a;
    Peer& b = lab.b;
    auto linked = [&] {
        const Json sa = a.direct(), sb = b.direct();
        return (lists(sa["peers"], lab.idb) && lists(sb["peers"], lab.ida)) ||
               (lists(sa["room_peers"], lab.idb) && lists(sb["room_peers"], lab.ida));
    };
    auto card_ids = [](Peer& p) {
        std::vector<std::string> ids;
        const auto r = p.page->invoke("card_list", Json::object(), 30s);
        if (r.ok)
            for (const auto& row : r.value) ids.push_back(row.value("id", ""));
        return ids;
    };
    ASSERT_TRUE(settle(a, b, 90s, [&] { return linked() && card_ids(b).size() >= std::size_t{kCards}; }))
        << a.direct().dump() << "\n" << b.direct().dump() << "\n" << card_ids(b).size();
    const auto ids = card_ids(b);
    EXPECT_EQ(ids.size(), std::size_t{kCards});
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), std::size_t{kCards});

    // Ten seconds with b's router cut off; what a saves meanwhile arrives once it is back.
    net.partition(r2, true);
    a.save_card("lab-0", "Renamed");
    a.save_card("cut-1", "Made while cut off");
    std::this_thread::sleep_for(10s);
    net.partition(r2, false);
    EXPECT_TRUE(settle(a, b, 60s, [&] { return linked() && b.card_name("cut-1") == "Made while cut off" && b.card_name("lab-0") == "Renamed"; }))
        << a.direct().dump() << "\n" << b.direct().dump();
}
