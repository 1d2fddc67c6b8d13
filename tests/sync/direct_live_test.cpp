// Live sessions of two real libraries over the direct link on loopback QUIC: an item too large
// for the link's frames is left to the change notes, and the link goes on carrying the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/direct/direct_table.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "direct_fixture.hpp"
#include "live_library_fixture.hpp"

using namespace ovik;
using namespace std::chrono_literals;
namespace quic = ovik::platform::quic;

// Named, not anonymous: the folder's tests are compiled several to a unit.
namespace direct_live_test {

quic::UdpAddr loopback_at(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

using test::dq::eventually;

// One device: its library, its endpoint and its direct sessions.
struct Device : test::LiveLibrary {
    std::shared_ptr<quic::Endpoint> ep;
    sync::DirectTables tables;

    void open(core::Runtime& rt) {
        quic::EndpointConfig c;
        core::random_bytes(c.secret);
        c.alpn = std::string(sync::kDirectAlpn);
        c.v4 = loopback_at(0);
        ep = quic::endpoint_open(rt, c);
    }
    sync::DirectCtx ctx(core::Runtime& rt, std::size_t frame_limit = sync::kFrameLimit) {
        sync::DirectCtx c{rt,
                          tables,
                          [this, &rt](std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop, sync::PeerKnown known) {
                              return sync::live_session_run(services(rt), std::move(link), std::move(stop),
                                                            std::move(known));
                          },
                          [this]() -> std::optional<quic::EndpointId> { return ep->id(); },
                          [] {},
                          [](const std::string&) {},
                          [](const quic::EndpointId&) { return true; },
                          [this]() -> std::optional<sync::SyncGroupKeys> { return keys(); }};
        c.frame_limit = frame_limit;
        return c;
    }
    sync::PeerAddr addr() const { return sync::PeerAddr{ep->id(), {loopback_at(ep->port())}}; }
    bool has_card(const std::string& id) { return count("SELECT COUNT(*) FROM cards WHERE id='" + id + "'") == 1; }
    // The live connection to `peer`, or nothing.
    std::shared_ptr<quic::Connection> kept(const Device& peer) {
        std::lock_guard lock(tables.sessions_lock);
        const auto it = tables.sessions.find(peer.ep->id());
        return it == tables.sessions.end() ? nullptr : it->second->conn;
    }
    bool linked(const Device& peer) {
        const auto peers = sync::direct_peers(tables);
        return peers.size() == 1 && peers[0].first == peer.id.id;
    }
    // The next change note leaves out an item only when its mark says "taken as it came" (seq 0)
    // for the version the ledger holds.
    bool notes_leave_out(const std::string& kind, const std::string& item) {
        const auto row = sync::sync_items_read(db, kind, item);
        const auto mark = sync::sync_state_fetch(db, "chg\t" + kind + "\t" + item);
        return row && mark == "0 " + row->entry.hash;
    }
};

// A card whose text is `bytes` of random base64: it hardly compresses.
nlohmann::json big_card(const std::string& id, std::size_t bytes) {
    std::vector<std::uint8_t> noise(bytes * 3 / 4);
    core::random_bytes(noise);
    return test::card(id, "Big", nlohmann::json{{"description", core::base64_encode(noise)}});
}

struct DirectLive : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    Device a, b;

    DirectLive() {
        sync::group_start(a.v.vault, a.db, a.state.devices, a.id, "Desk");
        test::live_group_join(a, b, "Laptop");
        a.open(rt);
        b.open(rt);
    }
    ~DirectLive() override {
        for (Device* d : {&a, &b}) {
            sync::direct_sessions_stop_all(d->tables);
            rt.wait(d->ep->close(500ms));
        }
        rt.shutdown();
    }
};

TEST_F(DirectLive, AnItemTooLargeForTheLinkGoesByTheNotesAndTheRestGoesOnLive) {
    // Frames of a's link stop at 64 KiB here; a card of 200 KiB of noise passes that.
    constexpr std::size_t limit = std::size_t{64} << 10;
    // One came from another device as it is: its mark keeps it out of a's notes until now.
    a.save(big_card("big1", 200'000));
    const auto row = sync::sync_items_read(a.db, "card", "big1");
    ASSERT_TRUE(row);
    sync::sync_state_set(a.db, "chg\tcard\tbig1", "0 " + row->entry.hash);
    ASSERT_TRUE(a.notes_leave_out("card", "big1"));

    rt.spawn("test accept", sync::direct_accept_loop(b.ctx(rt), b.ep));
    rt.spawn("test dial", sync::direct_dial(a.ctx(rt, limit), a.ep, b.addr(), b.id.id));
    ASSERT_TRUE(eventually([&] { return a.linked(b) && b.linked(a); }, 20s));
    // b lacks it, so a's first pushes try it; the link cannot carry it and the notes will.
    ASSERT_TRUE(eventually([&] { return !a.notes_leave_out("card", "big1"); }, 20s));
    const auto conn = a.kept(b);
    ASSERT_TRUE(conn);

    // Saved while linked: the large one stays behind, the small one after it crosses live.
    a.save(big_card("big2", 200'000));
    a.save(test::card("small", "Small"));
    ASSERT_TRUE(eventually([&] { return b.has_card("small"); }, 10s));
    EXPECT_FALSE(b.has_card("big1"));
    EXPECT_FALSE(b.has_card("big2"));
    EXPECT_FALSE(a.notes_leave_out("card", "big2"));

    // The same connection still carries the session on both sides; nothing ended.
    EXPECT_EQ(a.kept(b), conn);
    EXPECT_FALSE(conn->closed());
    EXPECT_TRUE(a.linked(b) && b.linked(a));
    EXPECT_EQ(sync::direct_note_get(a.tables), std::nullopt);
    EXPECT_EQ(sync::direct_note_get(b.tables), std::nullopt);
    EXPECT_TRUE(sync::direct_ended_recent(a.tables, sync::direct_unix_ms(), 600'000).empty());
    EXPECT_TRUE(sync::direct_ended_recent(b.tables, sync::direct_unix_ms(), 600'000).empty());

    // And later saves still cross.
    a.save(test::card("later", "Later"));
    EXPECT_TRUE(eventually([&] { return b.has_card("later"); }, 10s));
}

}  // namespace direct_live_test
