// Live sessions between libraries in one process over an in-memory link: the first copy and
// an equal library that pushes nothing, pushes merged 64 at a time, an item open on a phone
// held until its lease lapses, the peer's faults ending the session with their texts, picture
// requests in groups with failed writes retried, art changed while linked fetched, saves
// pushed live, also on to a third device, a branch chat a merge made pushed back, an edit
// kept against a deletion reaching all three devices, and a save the link records first
// settling the conflict it was made over.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "db/connection.hpp"
#include "library/card_delete.hpp"
#include "storage/card_art.hpp"
#include "storage/vode_save.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/notes/sync_reads.hpp"
#include "core/random.hpp"
#include "sync/apply/apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/commands/status.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/peer/peer_session.hpp"
#include "sync/round/notes_round.hpp"
#include "sync/transport/folder_mailbox.hpp"
#include "live_link_fixture.hpp"

using namespace ovik;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Named, not anonymous: the folder's tests are compiled several to a unit.
namespace live_session_test {

using namespace live_link_test;


TEST_F(LiveLink, FirstCopyThenAnEqualLibraryPushesNothing) {
    for (const char* id : {"c1", "c2", "c3"}) a.save(test::card(id, id));
    {
        auto pipe = std::make_shared<LivePipe>();
        auto [ra, rb] = link(a, b, pipe);
        ASSERT_TRUE(eventually([&] { return caught_up(a, b); })) << ends_of(*pipe, {&ra, &rb});
        EXPECT_EQ(b.cards(), 3);
        const auto ea = ra.finish();
        const auto eb = rb.finish();
        EXPECT_EQ(ea.error, std::nullopt);
        EXPECT_EQ(eb.error, std::nullopt);
        EXPECT_TRUE(ea.problems.empty() && eb.problems.empty());
    }
    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return pipe->count(0, "pics") == 1 && pipe->count(1, "pics") == 1; }))
        << ends_of(*pipe, {&ra, &rb});
    std::this_thread::sleep_for(200ms);  // what either would push has had many turns to go
    EXPECT_EQ(pipe->count(0, "push"), 0u);
    EXPECT_EQ(pipe->count(1, "push"), 0u);
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

TEST_F(LiveLink, SeventyPushesMergeAsSixtyFourAndSix) {
    ASSERT_NO_FATAL_FAILURE(settle(a, b));
    for (int i = 0; i < 70; ++i) a.save(test::card("c" + std::to_string(100 + i), "Card"));
    const std::size_t before = b.events.applied_sizes().size();
    auto pipe = std::make_shared<LivePipe>();
    // a's pushes queue unseen until all seventy are out, so b finds them waiting at once.
    pipe->hold_pushes(0, true);
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return pipe->count(0, "push") >= 70; })) << ends_of(*pipe, {&ra, &rb});
    pipe->hold_pushes(0, false);
    ASSERT_TRUE(eventually([&] { return b.cards() == 70 && b.events.applied_sizes().size() >= before + 2; }))
        << ends_of(*pipe, {&ra, &rb});
    std::this_thread::sleep_for(100ms);  // no third merge follows
    EXPECT_EQ(pipe->count(0, "push"), 70u);
    const auto sizes = b.events.applied_sizes();
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + static_cast<std::ptrdiff_t>(before), sizes.end()),
              (std::vector<std::size_t>{64, 6}));
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

TEST_F(LiveLink, APeerThatClosesMidBatchHasItsBatchMergedFirst) {
    ASSERT_NO_FATAL_FAILURE(settle(a, b));
    for (const char* id : {"c1", "c2", "c3"}) a.save(test::card(id, id));
    auto pipe = std::make_shared<LivePipe>();
    pipe->hold_pushes(0, true);
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return pipe->count(0, "push") >= 3; })) << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ(ra.finish().error, std::nullopt);  // a's end closes its side behind the pushes
    EXPECT_EQ(pipe->count(0, "push"), 3u);
    pipe->hold_pushes(0, false);
    ASSERT_EQ(rb.end.wait_for(20s), std::future_status::ready) << ends_of(*pipe, {&rb});
    const auto end = rb.end.get();
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(b.cards(), 3);
}

TEST_F(LiveLink, AMergeWaitsForTheBackupSlotOnTheVaultItStartedWith) {
    struct Case {
        const char* what;
        bool slot_taken;  // a backup holds the slot; the session is stopped while it waits
        bool root_moved;  // the open vault's folder changes once the session runs
        std::string error;
    };
    const Case cases[] = {
        {"slot taken, then stopped", true, false, "A backup or restore is already running."},
        {"another vault open", false, true, "The open vault changed, so this sync session ended."},
    };
    a.save(test::card("c1", "Alice"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = b.root.get();
        std::optional<library::BackupJob::Claim> backup;
        if (c.slot_taken) backup.emplace(b.job.take());
        auto pipe = std::make_shared<LivePipe>();
        pipe->hold_pushes(0, true);
        auto [ra, rb] = link(a, b, pipe);
        ASSERT_TRUE(eventually([&] { return pipe->count(0, "push") >= 1; }));
        if (c.root_moved) b.root.set(b.home.path());
        pipe->hold_pushes(0, false);
        // Once b has taken a push its batch is in the guard: stopped there, or ended by itself.
        ASSERT_TRUE(eventually([&] { return pipe->taken(0, "push") >= 1; })) << ends_of(*pipe, {&ra, &rb});
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(b.has_card("c1"));
        const auto end = rb.finish();
        EXPECT_EQ(end.error, c.error);
        ra.finish();
        b.root.set(folder);
    }
}

TEST_F(LiveLink, ALeasedItemWaitsUntilItsLeaseLapses) {
    a.save(test::card("c1", "Alice"));
    storage::vode_save(a.root, a.v.vault, a.db,
                       Json{{"id", "v1"}, {"card_id", "c1"}, {"title", "Chat"},
                            {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}
                           .dump());
    // The chat is open on b's phone for 90 s.
    const auto until = b.clock.now() + 90s;
    b.leased = [&](std::string_view kind, std::string_view item) {
        return kind == "vode" && item == "v1" && b.clock.now() < until;
    };
    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    ASSERT_TRUE(eventually([&] { return b.has_card("c1"); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sync::sync_items_read(b.db, "vode", "v1"));
    EXPECT_FALSE(b.copied(a));
    b.clock.advance(91s);
    EXPECT_TRUE(eventually([&] { return sync::sync_items_read(b.db, "vode", "v1").has_value(); }));
    EXPECT_TRUE(eventually([&] { return b.copied(a).has_value(); }));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM chats WHERE id='v1'"), 1);
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}


// The other end played by the test: it shakes hands as `lib`, sends what it is told and reads
// what the session sends.
struct Scripted {
    std::shared_ptr<sync::PeerSession> s;
    core::Runtime& rt;

    template <class T>
    T run(core::Task<T> task) {
        auto out = std::make_shared<std::promise<T>>();
        auto done = out->get_future();
        rt.spawn_on(rt.make_strand(), "scripted", into(std::move(task), out));
        return done.get();
    }
    static core::Task<bool> send_task(std::shared_ptr<sync::PeerSession> s, std::string kind, Json body) {
        auto send = sync::record_seal_next(s, std::move(kind), std::move(body));
        co_await std::move(send);
        co_return true;
    }
    void send(const std::string& kind, Json body) { run(send_task(s, kind, std::move(body))); }
    // The next message the session sent: (kind, body).
    static core::Task<std::pair<std::string, Json>> next_task(std::shared_ptr<sync::PeerSession> s) {
        while (s->queue.empty()) {
            auto receive = s->link->receive();
            auto record = co_await std::move(receive);
            if (!record) co_return std::pair<std::string, Json>{"", nullptr};
            auto take = sync::records_receive(s, std::move(*record));
            co_await std::move(take);
        }
        auto [kind, text] = std::move(s->queue.front());
        s->queue.pop_front();
        co_return std::pair<std::string, Json>{kind, Json::parse(std::string(text.begin(), text.end()))};
    }
    std::pair<std::string, Json> next() { return run(next_task(s)); }
    std::pair<std::string, Json> next_of(const std::string& kind) {
        for (;;) {
            auto m = next();
            if (m.first == kind || m.first.empty()) return m;
        }
    }
    void close() { s->link.reset(); }
};

Scripted scripted(core::Runtime& rt, Library& lib, std::unique_ptr<sync::PeerLink> link) {
    Scripted p{std::make_shared<sync::PeerSession>(sync::PeerServices{rt, lib.db, lib.v.vault, lib.state.devices},
                                                   std::move(link)),
               rt};
    p.run(sync::peer_session_start(p.s, lib.keys(), lib.id));
    return p;
}

const Json kEmptyManifest = {{"proto", 3}, {"entries", Json::array()}};


TEST_F(LiveLink, ThePeersFaultsEndTheSessionWithTheirTexts) {
    const std::string version = "The other device runs another version of sync. Update Qel Vevu on both.";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Json>> sent;
        bool gap;  // the last record follows one that never came
        std::string error;
    };
    Json long_history = {{"kind", "card"}, {"id", "c1"}, {"ver", 1}, {"hash", "h"}, {"at", 5}, {"device", b.id.id}};
    for (int i = 0; i < 33; ++i) long_history["history"].push_back("h" + std::to_string(i));
    const std::vector<Case> cases = {
        {"proto 3.0", {{"manifest", {{"proto", 3.0}, {"entries", Json::array()}}}}, false, version},
        {"proto as text", {{"manifest", {{"proto", "3"}, {"entries", Json::array()}}}}, false, version},
        {"no proto", {{"manifest", {{"entries", Json::array()}}}}, false, version},
        {"another proto", {{"manifest", {{"proto", 4}, {"entries", Json::array()}}}}, false, version},
        {"unknown kind", {{"manifest", kEmptyManifest}, {"gossip", Json::object()}}, false,
         "The other device sent a gossip record in a live session."},
        {"damaged push", {{"manifest", kEmptyManifest}, {"push", {{"entry", {{"kind", "card"}}}, {"body", nullptr}}}}, false,
         "a damaged change: missing field `id`"},
        {"push without an entry", {{"manifest", kEmptyManifest}, {"push", {{"body", nullptr}}}}, false,
         "a damaged change: missing field `entry`"},
        {"a longer history than the ledger keeps",
         {{"manifest", kEmptyManifest}, {"push", {{"entry", long_history}, {"body", nullptr}}}}, false,
         "a damaged change: invalid length 33, expected at most 32 elements"},
        {"damaged manifest", {{"manifest", {{"proto", 3}, {"entries", {{{"kind", "card"}, {"id", "c1"}}}}}}}, false,
         "missing field `ver`"},
        {"manifest without entries", {{"manifest", {{"proto", 3}}}}, false, "missing field `entries`"},
        {"missing record", {{"manifest", kEmptyManifest}, {"pics", {{"names", Json::array()}}}}, true,
         "Records from the other device are missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pipe = std::make_shared<LivePipe>();
        auto ra = start(a, std::make_unique<MemLink>(pipe, 0));
        auto peer = scripted(rt, b, std::make_unique<MemLink>(pipe, 1));
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            if (c.gap && i + 1 == c.sent.size()) {
                // One record is lost on the way; the one after it waits for it in vain.
                pipe->lose(1, [&] { peer.send("pics", {{"names", Json::array()}}); });
            }
            peer.send(c.sent[i].first, c.sent[i].second);
        }
        peer.close();
        ASSERT_EQ(ra.end.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ra.end.get().error, c.error);
    }
}

TEST_F(LiveLink, ALibraryThatDoesNotSyncEndsTheSessionAtOnce) {
    Library lone;
    auto pipe = std::make_shared<LivePipe>();
    auto r = start(lone, std::make_unique<MemLink>(pipe, 0));
    ASSERT_EQ(r.end.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.end.get().error, "Sync is off for this vault.");
    EXPECT_EQ(pipe->count(0, "hello"), 0u);  // nothing was sent
    EXPECT_EQ(lone.state.live_sessions.load(), 0);
}

TEST_F(LiveLink, PicturesAreAskedForSixteenAtATimeAndAFailedWriteTwiceMore) {
    auto pipe = std::make_shared<LivePipe>();
    auto rb = start(b, std::make_unique<MemLink>(pipe, 0));
    auto peer = scripted(rt, a, std::make_unique<MemLink>(pipe, 1));
    Json names = Json::array({Json::array({"bad", 3})});
    for (int i = 1; i < 20; ++i) names.push_back(Json::array({"p" + std::to_string(10 + i), 3}));
    peer.send("manifest", kEmptyManifest);
    peer.send("pics", {{"names", names}});
    std::vector<std::size_t> asks;
    for (;;) {
        const auto [kind, body] = peer.next_of("want_pics");
        ASSERT_EQ(kind, "want_pics");
        asks.push_back(body["names"].size());
        for (const auto& n : body["names"]) {
            const std::string name = n.get<std::string>();
            peer.send("pic", name == "bad" ? Json{{"name", name}, {"b64", "@@@"}}
                                           : Json{{"name", name}, {"b64", core::base64_encode(std::vector<std::uint8_t>{0x89, 0x50, 0x4e, 0x47})}});
        }
        if (asks.size() == 3) break;
    }
    EXPECT_EQ(asks, (std::vector<std::size_t>{16, 5, 1}));
    std::this_thread::sleep_for(200ms);  // no fourth request for the picture that failed three times
    peer.close();
    ASSERT_EQ(rb.end.wait_for(20s), std::future_status::ready);
    const auto end = rb.end.get();
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(end.problems, (std::vector<std::string>{"picture bad: a damaged picture"}));
    EXPECT_TRUE(std::filesystem::exists(b.images_folder() + "/p11.img"));
    EXPECT_FALSE(std::filesystem::exists(b.images_folder() + "/bad.img"));
}

TEST_F(LiveLink, ArtChangedWhileLinkedIsAskedForAndArrives) {
    const auto art = [](const std::string& rest) {
        return "data:image/png;base64," + core::base64_encode(core::as_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + rest));
    };
    a.save(test::card("c1", "Painted"));
    storage::card_image_set(a.images, a.v.vault, a.db, "c1", art("first"), true, false);
    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    const auto b_art = [&] { return storage::card_image_get(b.images, b.v.vault, b.db, "c1"); };
    ASSERT_TRUE(eventually([&] { return caught_up(a, b) && b_art() == art("first"); })) << ends_of(*pipe, {&ra, &rb});
    // The new art's push replaces b's picture, which b then has to ask for: the session's
    // picture lists were exchanged when it began.
    storage::card_image_set(a.images, a.v.vault, a.db, "c1", art("second"), true, true);
    EXPECT_TRUE(eventually([&] { return b_art() == art("second"); }, 5s)) << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

TEST_F(LiveLink, ASaveReachesThePeerAndGoesOnToAThirdDevice) {
    auto ab = std::make_shared<LivePipe>();
    auto ac = std::make_shared<LivePipe>();
    auto [ra_b, rb] = link(a, b, ab);
    auto [ra_c, rc] = link(a, c, ac);
    ASSERT_TRUE(eventually([&] { return b.copied(a) && c.copied(a); }))
        << ends_of(*ab, {&ra_b, &rb}) << ends_of(*ac, {&ra_c, &rc});
    // The first copies' pushes, forwarded on to the third device, have all gone.
    auto settled = [&] {
        const std::size_t x = ab->count(0, "push"), y = ac->count(1, "push");
        std::this_thread::sleep_for(150ms);
        return x == ab->count(0, "push") && y == ac->count(1, "push");
    };
    ASSERT_TRUE(eventually(settled));
    const std::size_t a_to_b = ab->count(0, "push"), c_to_a = ac->count(1, "push");
    b.save(test::card("c7", "Saved on b"));
    EXPECT_TRUE(eventually([&] { return a.has_card("c7"); }, 5s));
    EXPECT_TRUE(eventually([&] { return c.has_card("c7"); }, 5s));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM cards WHERE id='c7'"), 1);
    std::this_thread::sleep_for(150ms);  // many turns for a push back
    // No device sends the save back to the one it came from.
    EXPECT_EQ(ab->count(0, "push"), a_to_b);
    EXPECT_EQ(ac->count(1, "push"), c_to_a);
    for (auto* r : {&ra_b, &rb, &ra_c, &rc}) EXPECT_EQ(r->finish().error, std::nullopt);
}

}  // namespace live_session_test

namespace live_session_test {

// Both continue one chat; the device whose version loses (the higher id) was saved where no
// live push saw it, so its version reaches the other only as the branch its merge made.
TEST_F(LiveLink, ABranchAMergeMadeGoesBackToTheDeviceWhoseVersionWon) {
    const auto chat = [](Library& lib, std::vector<std::string> lines) {
        Json messages = Json::array();
        for (auto& line : lines) messages.push_back({{"role", "user"}, {"content", std::move(line)}});
        storage::vode_save(lib.root, lib.v.vault, lib.db,
                           Json{{"id", "v"}, {"card_id", "c1"}, {"title", "Chat"}, {"messages", messages}}.dump());
    };
    a.save(test::card("c1", "Alice"));
    chat(a, {"hi"});
    ASSERT_NO_FATAL_FAILURE(settle(a, b));
    Library& won = a.id.id < b.id.id ? a : b;
    Library& lost = a.id.id < b.id.id ? b : a;

    auto pipe = std::make_shared<LivePipe>();
    auto [ra, rb] = link(a, b, pipe);
    // Both manifests and picture lists taken: from here on only pushes carry changes.
    ASSERT_TRUE(eventually([&] {
        for (int way : {0, 1})
            if (pipe->taken(way, "manifest") != 1 || pipe->taken(way, "pics") != 1) return false;
        return true;
    })) << ends_of(*pipe, {&ra, &rb});
    const auto hook = lost.db.save_hook();
    lost.db.set_save_hook(nullptr);
    chat(lost, {"hi", "lost"});
    lost.db.set_save_hook(hook);
    chat(won, {"hi", "won"});

    const auto branch_on = [](Library& lib) -> std::optional<Json> {
        for (const auto& e : sync::ledger_rows_load(lib.db))
            if (e.kind == "vode" && e.id.starts_with("v~"))
                if (auto body = sync::sync_item_load_body(lib.db, lib.v.vault, "vode", e.id)) return body->body;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return branch_on(won) && a.ledger() == b.ledger(); }, 5s)) << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ((*branch_on(won))["messages"].back()["content"], "lost");
    const auto main = sync::sync_item_load_body(lost.db, lost.v.vault, "vode", "v");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->body["messages"].back()["content"], "won");
    EXPECT_EQ(won.count("SELECT COUNT(*) FROM sync_conflicts WHERE reason='fork' AND mine=0"), 1);
    EXPECT_EQ(lost.count("SELECT COUNT(*) FROM sync_conflicts WHERE reason='fork' AND mine=1"), 1);
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

}  // namespace live_session_test

namespace live_session_test {

// A card whose text is `bytes` of random base64: it hardly compresses.
Json noise_card(const std::string& id, std::size_t bytes) {
    std::vector<std::uint8_t> noise(bytes * 3 / 4);
    core::random_bytes(noise);
    return test::card(id, "Big", Json{{"description", core::base64_encode(noise)}});
}

// What a notes round does with another device's item: applies it, then announces it to the
// live sessions of the library.
void land_by_the_notes(Library& from, Library& to, const std::string& kind, const std::string& item) {
    sync::Incoming in;
    in.entry = sync::sync_items_read(from.db, kind, item).value().entry;
    auto body = sync::sync_item_load_body(from.db, from.v.vault, kind, item).value();
    in.body = std::move(body.body);
    in.times = body.times;
    const sync::ApplyCtx ctx{to.root.get(), to.id.id, to.db, to.v.vault, to.images, to.locks.of(to.root.get()), &to.state.pics};
    const auto outcome = sync::apply_entries(ctx, false, {in});
    ASSERT_EQ(outcome.applied.size(), 1u);
    sync::changed_here(to.state.live_channels, to.db, outcome.applied, nullptr);
}

sync::RoundCtx round_of(Library& lib, sync::TransportOpen open) {
    return sync::RoundCtx{lib.state, lib.locks, lib.v.vault, lib.db, lib.job, lib.root, lib.images, std::move(open),
                          {}, {}, [](std::string_view, std::string_view) { return false; }, [&lib] { return lib.id; },
                          lib.clock};
}

// An item the link cannot carry goes by the notes; when it lands there, the copy from the peer
// is complete. Without a way for the notes to go, the sender's status says the item is stuck.
TEST_F(LiveLink, AnItemTooLargeForTheLinkIsNoLongerWaitedForOnceItLandsByTheNotes) {
    a.save(noise_card("big", 40'000));
    a.save(test::card("c1", "Small"));
    auto pipe = std::make_shared<LivePipe>();
    auto ra = start(a, std::make_unique<MemLink>(pipe, 0, std::size_t{16} << 10));
    auto rb = start(b, std::make_unique<MemLink>(pipe, 1));
    ASSERT_TRUE(eventually([&] { return b.has_card("c1") && pipe->taken(0, "pics") == 1; })) << ends_of(*pipe, {&ra, &rb});
    // Only the large one is still wanted, and it does not come live.
    EXPECT_TRUE(eventually([&] { return b.state.live_pending.entries_pending(a.id.id) == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(b.has_card("big"));
    EXPECT_EQ(b.state.live_pending.entries_pending(a.id.id), 1u);
    EXPECT_FALSE(b.copied(a));

    // a has no sync folder and nobody signed in: its round finds no mailbox.
    const std::string stuck =
        "card big is too large for a live link, and without a sync folder or a signed-in account nothing else can carry it.";
    EXPECT_EQ(sync::sync_notes_round(round_of(a, {}), sync::RoundFlags{true, false, true, false}, true).transports, 0u);
    EXPECT_EQ(sync::sync_status_read(a.state, a.v.vault, a.db, a.root, std::nullopt)["problems"], Json::array({stuck}));
    // With a sync folder the notes carry it.
    test::TempFolder folder;
    const sync::FolderOpen open_folder = [&](vault::Vault&, db::Db&) -> std::shared_ptr<sync::SyncTransport> {
        return std::make_shared<sync::FolderMailbox>(std::filesystem::path(folder.path()) / "qel-sync" / "box");
    };
    EXPECT_EQ(sync::sync_notes_round(round_of(a, {open_folder}), sync::RoundFlags{true, false, true, false}, true).transports, 1u);
    EXPECT_EQ(sync::sync_status_read(a.state, a.v.vault, a.db, a.root, std::nullopt)["problems"], Json::array());

    ASSERT_NO_FATAL_FAILURE(land_by_the_notes(a, b, "card", "big"));
    EXPECT_TRUE(eventually([&] { return b.state.live_pending.entries_pending(a.id.id) == 0 && b.copied(a).has_value(); }, 5s))
        << ends_of(*pipe, {&ra, &rb});
    EXPECT_EQ(ra.finish().error, std::nullopt);
    EXPECT_EQ(rb.finish().error, std::nullopt);
}

// Cards that crossed a live link are not carried by the notes again and again: the device that
// took them live holds what the other's note lists, says so in its own note, and the other stops
// announcing them. Rounds on both then write nothing more into the sync folder.
TEST_F(LiveLink, ChangesThatCrossedLiveAreNotPostedAgainRoundAfterRound) {
    test::TempFolder folder;
    const auto box_dir = std::filesystem::path(folder.path()) / "qel-sync" / "box";
    const sync::FolderOpen open_folder = [&](vault::Vault&, db::Db&) -> std::shared_ptr<sync::SyncTransport> {
        return std::make_shared<sync::FolderMailbox>(box_dir);
    };
    const auto round = [&](Library& lib) {
        const auto s = sync::sync_notes_round(round_of(lib, {open_folder}), sync::RoundFlags{true, false, true, false}, true);
        EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    };
    // The record files a device has in the folder now.
    const auto records_of = [&](const Library& lib) {
        std::set<std::string> out;
        if (!std::filesystem::exists(box_dir)) return out;
        for (const auto& f : std::filesystem::recursive_directory_iterator(box_dir))
            if (f.is_regular_file() && f.path().filename().string().starts_with(lib.id.id)) out.insert(f.path().string());
        return out;
    };
    for (Library* lib : {&a, &b, &a}) round(*lib);  // each hears of the other
    {
        auto pipe = std::make_shared<LivePipe>();
        auto [ra, rb] = link(a, b, pipe);
        ASSERT_TRUE(eventually([&] { return caught_up(a, b); })) << ends_of(*pipe, {&ra, &rb});
        for (const char* id : {"c1", "c2", "c3"}) a.save(test::card(id, id));
        ASSERT_TRUE(eventually([&] { return b.has_card("c1") && b.has_card("c2") && b.has_card("c3") && caught_up(a, b); }))
            << ends_of(*pipe, {&ra, &rb});
        EXPECT_EQ(ra.finish().error, std::nullopt);
        EXPECT_EQ(rb.finish().error, std::nullopt);
    }
    b.save(test::card("c4", "Bea"));
    round(b);
    round(b);
    for (int settle = 0; settle < 3; ++settle) {
        round(a);
        round(b);
    }
    const auto on_a = records_of(a), on_b = records_of(b);
    for (int later = 0; later < 4; ++later) {
        round(a);
        round(b);
    }
    EXPECT_EQ(records_of(a), on_a);
    EXPECT_EQ(records_of(b), on_b);
    EXPECT_TRUE(a.has_card("c4"));
    // a announces nothing more, and keeps no generation of parts in the folder.
    const auto seen = sync::seen_read(*sync::sync_state_fetch(b.db, "note:" + a.id.id));
    EXPECT_TRUE(seen.note.pending.empty());
    EXPECT_EQ(sync::sync_state_fetch(a.db, "gens:folder"), "[]");
}

}  // namespace live_session_test

namespace live_session_test {

// Two devices save one card apart; the third meets both and keeps the version that wins, which
// learns that it was kept over the other, and then one of the three deletes the card. A deletion
// made from the kept version knowing that covers the losing one (the third's, or the winner's once
// its link with the third taught it); the loser's own deletion knows nothing of the winner, which
// is kept against it. Links in turn bring all three to one library.
TEST_F(LiveLink, AnEditKeptAgainstADeletionReachesEveryDevice) {
    struct Case {
        const char* what;
        int deleter;       // 0 the winner, 1 the loser, 2 the third
        const char* left;  // the name the card keeps everywhere; none: deleted everywhere
    };
    const Case cases[] = {
        {"the winner deletes", 0, nullptr},
        {"the loser deletes", 1, "Saved where it won"},
        {"the third deletes", 2, nullptr},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        Library& won = a.id.id < b.id.id ? a : b;
        Library& lost = a.id.id < b.id.id ? b : a;
        const std::string k = "k" + std::to_string(one.deleter);
        won.save(test::card(k, "First"));
        ASSERT_NO_FATAL_FAILURE(settle(won, lost));
        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        won.save(test::card(k, "Saved where it won"));
        lost.save(test::card(k, "Saved where it lost"));
        // The third meets the losing version, then the winning one; the loser meets neither.
        ASSERT_NO_FATAL_FAILURE(settle(lost, c));
        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        ASSERT_EQ(sync::sync_items_read(c.db, "card", k)->entry.hash, sync::sync_items_read(won.db, "card", k)->entry.hash);

        Library& x = one.deleter == 0 ? won : one.deleter == 1 ? lost : c;
        library::card_delete(x.images, x.v.vault, x.db, k, false);
        const sync::ApplyCtx ctx{x.root.get(), x.id.id, x.db, x.v.vault, x.images, x.locks.of(x.root.get()), &x.state.pics};
        sync::ledger_touch(ctx, x.id.id, "card", k);
        ASSERT_TRUE(sync::sync_items_read(x.db, "card", k)->entry.deleted);

        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        ASSERT_NO_FATAL_FAILURE(settle(lost, c));
        ASSERT_NO_FATAL_FAILURE(settle(lost, won));
        ASSERT_NO_FATAL_FAILURE(settle(won, c));
        for (Library* lib : {&won, &lost, &c}) {
            EXPECT_EQ(lib->ledger(), won.ledger());
            const auto body = sync::sync_item_load_body(lib->db, lib->v.vault, "card", k);
            ASSERT_EQ(body.has_value(), one.left != nullptr);
            if (body) {
                EXPECT_EQ(body->body["data"]["name"], one.left);
            }
        }
    }
}

}  // namespace live_session_test

namespace live_session_test {

// A save the link records before the save's own recording does (which then finds nothing to
// record) still settles the conflict it was made over, on both devices: when a session starts
// and reads the library, and when a push reads the item's file ahead of its ledger row.
TEST_F(LiveLink, ASaveTheLinkRecordsFirstSettlesTheConflictItWasMadeOver) {
    const auto open_conflicts = [](Library& lib) { return sync::conflict_rows_read(lib.db, std::nullopt).size(); };
    const auto save_unrecorded = [](Library& lib, const Json& doc) {
        const auto hook = lib.db.save_hook();
        lib.db.set_save_hook(nullptr);
        lib.save(doc);
        lib.db.set_save_hook(hook);
    };
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "pushed while linked" : "read as the link starts");
        const std::string k = linked ? "k-linked" : "k-start";
        a.save(test::card(k, "First"));
        ASSERT_NO_FATAL_FAILURE(settle(a, b));
        a.save(test::card(k, "On a"));
        b.save(test::card(k, "On b"));
        ASSERT_NO_FATAL_FAILURE(settle(a, b));
        ASSERT_EQ(open_conflicts(a), 1u);
        ASSERT_EQ(open_conflicts(b), 1u);
        if (!linked) save_unrecorded(a, test::card(k, "Over both"));
        auto pipe = std::make_shared<LivePipe>();
        if (!linked) pipe->hold_pushes(1, true);
        auto [ra, rb] = link(a, b, pipe);
        if (linked) {
            ASSERT_TRUE(eventually([&] { return caught_up(a, b); })) << ends_of(*pipe, {&ra, &rb});
            pipe->hold_pushes(1, true);
            save_unrecorded(a, test::card(k, "Over both"));
            sync::changed_here(a.state.live_channels, a.db, {{"card", k}}, nullptr);
        }
        const auto shown_on_b = [&] {
            const auto body = sync::sync_item_load_body(b.db, b.v.vault, "card", k);
            return body && body->body["data"]["name"] == "Over both";
        };
        // Nothing b pushes reaches a until b shows the save: a settled it on its own.
        EXPECT_TRUE(eventually(shown_on_b)) << ends_of(*pipe, {&ra, &rb});
        EXPECT_EQ(open_conflicts(a), 0u);
        pipe->hold_pushes(1, false);
        EXPECT_TRUE(eventually([&] { return caught_up(a, b); })) << ends_of(*pipe, {&ra, &rb});
        EXPECT_EQ(ra.finish().error, std::nullopt);
        EXPECT_EQ(rb.finish().error, std::nullopt);
        EXPECT_EQ(open_conflicts(b), 0u);
        for (Library* lib : {&a, &b})
            EXPECT_EQ(sync::sync_item_load_body(lib->db, lib->v.vault, "card", k)->body["data"]["name"], "Over both");
    }
}

}  // namespace live_session_test
