// Notes rounds between two real copies of one library in one group: over a shared sync folder
// and over the fake relay, a card and a picture saved on one arrive on the other after a round
// each; both sides of a forked chat on both devices; what a round does without transports or
// membership; which requests post; an apply waiting for a live session's write, outside
// the mailbox lock; three devices where versions parted: an edit met a deletion, a winning
// edit numbered below the losing one, a restore met an edit, each ending at rest; and a removed
// device that comes back under a fresh id.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "core/hex.hpp"
#include "account/qel_token.hpp"
#include "fakes/relay.hpp"
#include "library/card_delete.hpp"
#include "library/vode_delete.hpp"
#include "media/image_store.hpp"
#include "round_trio_fixture.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"
#include "support/slot_holder.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/ledger_mark.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/apply/merge.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/rotation/leaving.hpp"
#include "sync/rotation/rotation.hpp"
#include "sync/round/notes_round.hpp"
#include "sync/round/sync_now.hpp"
#include "sync/transport/folder_setting.hpp"

using namespace ovik;
using test::folder_of;
using test::RoundDevice;
using test::RoundTrio;

namespace {

const sync::RoundFlags& kEverything = test::kEveryStep;

struct Group {
    test::SharedLibrary lib;
    RoundDevice a{test::kDevA, "Laptop", lib};
    RoundDevice b{test::kDevB, "Desk", lib};

    Group() {
        const std::vector<sync::Member> roster{a.member(), b.member()};
        for (auto* dev : {&a, &b}) {
            sync::sync_key_save(dev->d.vault, dev->d.db, lib.secret);
            sync::roster_replace(dev->d.vault, dev->d.db, roster);
            sync::outbox_save(dev->d.vault, dev->d.db, {});
        }
    }
};

sync::TransportOpen relay_of(fakes::FakeRelay& relay, sync::RelaySlowDown& window) {
    sync::RelayOpen open;
    open.window = &window;
    open.client = [&relay, &window](vault::Vault&, db::Db&) {
        std::string base = relay.base();
        base.replace(0, 2, "http");  // ws://127.0.0.1:PORT -> http://127.0.0.1:PORT
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    };
    return {sync::FolderOpen(), open};
}

// Each device hears of the other, then Laptop saves the card c1 and posts its note.
void laptop_card_posted(Group& g, const sync::TransportOpen& open_a, const sync::TransportOpen& open_b) {
    for (auto* dev : {&g.b, &g.a}) dev->round(dev == &g.a ? open_a : open_b);
    g.a.d.save_card("c1", "Ann");
    g.a.d.scan();
    g.a.round(open_a);
}

}  // namespace

TEST(NotesRound, ACardAndAPictureArriveAfterOneRoundEach) {
    for (const std::string way : {"folder", "relay"}) {
        SCOPED_TRACE(way);
        Group g;
        fakes::FakeRelay relay;
        test::ManualClock steady;
        sync::RelaySlowDown window{steady};
        const auto open_a = way == "folder" ? folder_of(g.a, g.lib.folder.path()) : relay_of(relay, window);
        const auto open_b = way == "folder" ? folder_of(g.b, g.lib.folder.path()) : relay_of(relay, window);

        // Each hears of the other once, as devices of a group do within their first rounds.
        for (auto* dev : {&g.b, &g.a}) {
            const auto s = dev->round(dev == &g.a ? open_a : open_b);
            EXPECT_EQ(s.transports, 1u);
            EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        }

        g.a.d.save_card("c1", "Ann");
        g.a.d.scan();
        g.a.picture("asset_gift", std::string(1'000, 'g'));
        const auto sent = g.a.round(open_a);
        EXPECT_TRUE(sent.problems.empty()) << sent.problems.front();

        const auto got = g.b.round(open_b);
        EXPECT_TRUE(got.problems.empty()) << got.problems.front();
        EXPECT_EQ(got.from, std::vector<std::string>{"Laptop"});
        ASSERT_TRUE(g.b.d.body("card", "c1"));
        EXPECT_EQ((*g.b.d.body("card", "c1"))["data"]["name"], "Ann");
        const auto pic = media::image_read(g.b.d.images, g.b.d.vault, "asset_gift");
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->size(), 1'000u);
        const std::pair<std::string, std::string> card{"card", "c1"};
        EXPECT_NE(std::find(g.b.applied.begin(), g.b.applied.end(), card), g.b.applied.end());
        EXPECT_GT(g.b.notes_events, 0);
        EXPECT_FALSE(g.b.state.round_busy.load());
        EXPECT_TRUE(g.b.state.sync_lock.try_lock());
        g.b.state.sync_lock.unlock();
    }
}

TEST(NotesRound, WhatARoundAnswersBeforeItReachesAnyone) {
    struct Case {
        const char* what;
        bool key;
        bool window_open;
        std::string failure;  // the round's failure, or "" for a summary
        bool slow;
    };
    const Case cases[] = {
        {"no group key", false, false, "Sync is off for this vault.", false},
        {"no folder, nobody signed in", true, false, "", false},
        {"the relay asks to wait", true, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::SharedLibrary lib;
        RoundDevice dev{test::kDevA, "Laptop", lib};
        if (c.key) sync::sync_key_save(dev.d.vault, dev.d.db, lib.secret);
        test::ManualClock steady;
        sync::RelaySlowDown window{steady};
        if (c.window_open) window.open(std::nullopt);
        sync::RelayOpen relay;
        relay.window = &window;
        relay.client = [](vault::Vault&, db::Db&) -> sync::RelayClient { throw account::NotSignedIn(); };
        sync::RoundSummary s;
        const auto failure = test::error_of([&] { s = dev.round({sync::sync_folder_open(), relay}); });
        if (!c.failure.empty()) {
            EXPECT_EQ(failure, c.failure);
            continue;
        }
        EXPECT_EQ(s.transports, 0u);
        EXPECT_TRUE(s.problems.empty());
        EXPECT_EQ(s.slow, c.slow);
    }
}

TEST(NotesRound, ADeviceOutsideTheGroupNeitherReadsNorPosts) {
    Group g;
    const auto open_a = folder_of(g.a, g.lib.folder.path());
    const auto open_b = folder_of(g.b, g.lib.folder.path());
    // b holds the key, but its roster lists only a.
    sync::roster_replace(g.b.d.vault, g.b.d.db, {g.a.member()});
    g.a.d.save_card("c1", "Ann");
    g.a.d.scan();
    g.a.round(open_a);
    const auto s = g.b.round(open_b);
    EXPECT_EQ(s.transports, 1u);
    EXPECT_TRUE(s.from.empty());
    EXPECT_FALSE(g.b.d.body("card", "c1"));
    EXPECT_FALSE(sync::my_note_stored(g.b.d.db, "folder"));
    EXPECT_TRUE(g.a.state.sync_lock.try_lock());
    g.a.state.sync_lock.unlock();
}

TEST(NotesRound, TheFlagsDecideWhichStepsRun) {
    Group g;
    test::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(test::kNotesNow))};
    g.a.clock = &clock;
    const auto open_a = folder_of(g.a, g.lib.folder.path());
    struct Case {
        const char* name;
        sync::RoundFlags flags;
        bool pending;
        std::int64_t since_post;
        bool posts;
    } cases[] = {
        {"lobby only: no read, no post", {.lobby = true}, true, 0, false},
        {"check with changes waiting and a recent post", {.check = true}, true, 120'000, false},
        {"check with nothing waiting", {.check = true}, false, 120'000, true},
        {"check five minutes after the last post", {.check = true}, true, 300'000, true},
        {"post", {.post = true}, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = g.a.d.records_in(g.a.d.group_box());
        {
            std::lock_guard lock(g.a.state.schedule.mu);
            g.a.state.schedule.pending = c.pending;
            g.a.state.schedule.last_post = test::kNotesNow - c.since_post;
        }
        sync::sync_state_delete(g.a.d.db, "mynote_hash:folder");  // any post changes the note
        g.a.round(open_a, c.flags, false);
        EXPECT_EQ(g.a.d.records_in(g.a.d.group_box()) != before, c.posts);
    }
}

TEST(NotesRound, ARelayThatAsksToWaitLeavesTheFolderWorking) {
    Group g;
    fakes::FakeRelay relay;
    test::ManualClock steady;
    sync::RelaySlowDown window{steady};
    auto open_a = relay_of(relay, window);
    open_a.folder = folder_of(g.a, g.lib.folder.path()).folder;
    relay.sync().script({429, R"({"error":"slow_down"})", "30"}, 1000);

    const auto s = g.a.round(open_a);
    EXPECT_EQ(s.transports, 2u);
    EXPECT_TRUE(s.slow);
    EXPECT_NE(std::find(s.problems.begin(), s.problems.end(), "relay_slow_down"), s.problems.end());
    EXPECT_TRUE(sync::my_note_stored(g.a.d.db, "folder"));  // the folder's note went out all the same
    EXPECT_FALSE(sync::my_note_stored(g.a.d.db, "relay"));

    // While the window is open the next round leaves the relay out and still says so.
    const auto next = g.a.round(open_a);
    EXPECT_EQ(next.transports, 1u);
    EXPECT_TRUE(next.slow);
}

TEST(NotesRound, APictureAloneRepostsTheNoteAndReachesTheOtherDevice) {
    Group g;
    const auto open_a = folder_of(g.a, g.lib.folder.path());
    const auto open_b = folder_of(g.b, g.lib.folder.path());
    // Rounds until each knows the other's note and inventory.
    for (int i = 0; i < 3; ++i)
        for (auto* dev : {&g.a, &g.b}) dev->round(dev == &g.a ? open_a : open_b);
    const auto settled = g.a.d.records_in(g.a.d.group_box());
    g.a.round(open_a, kEverything, false);
    ASSERT_EQ(g.a.d.records_in(g.a.d.group_box()), settled) << "nothing changed, yet the note went out again";

    g.a.picture("asset_new", std::string(500, 'n'));  // no card, chat or other item changes with it
    const auto sent = g.a.round(open_a, kEverything, false);
    EXPECT_TRUE(sent.problems.empty()) << sent.problems.front();
    EXPECT_NE(g.a.d.records_in(g.a.d.group_box()), settled);

    const auto got = g.b.round(open_b, kEverything, false);
    EXPECT_TRUE(got.problems.empty()) << got.problems.front();
    const auto pic = media::image_read(g.b.d.images, g.b.d.vault, "asset_new");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->size(), 500u);
}

TEST(NotesRound, BothSidesOfAForkReachBothDevices) {
    Group g;  // a (the lower device id) wins what only one can keep
    const auto open_a = folder_of(g.a, g.lib.folder.path());
    const auto open_b = folder_of(g.b, g.lib.folder.path());
    for (auto* dev : {&g.b, &g.a}) dev->round(dev == &g.a ? open_a : open_b);
    g.a.d.save_card("c1", "Ann");
    g.a.d.save_card("k", "Kim");
    g.a.d.save_chat("v", {"hello"});
    g.a.d.scan();
    g.a.round(open_a);
    g.b.round(open_b);
    ASSERT_TRUE(g.b.d.body("vode", "v"));

    // Each continues the chat and edits the card its own way before it hears of the other.
    g.a.d.save_chat("v", {"hello", "from a"});
    g.a.d.save_card("k", "Kim of a");
    g.a.d.scan();
    g.b.d.save_chat("v", {"hello", "from b"});
    g.b.d.save_card("k", "Kim of b");
    g.b.d.scan();
    const std::string b_version = sync::sync_items_read(g.b.d.db, "vode", "v")->entry.hash;
    for (int i = 0; i < 3; ++i) {
        for (auto* dev : {&g.a, &g.b}) {
            const auto s = dev->round(dev == &g.a ? open_a : open_b);
            EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        }
    }

    const auto items = [](RoundDevice& dev) {
        std::vector<std::string> out;
        for (const auto& e : sync::ledger_rows_load(dev.d.db))
            if (e.kind == "vode" || e.kind == "card") out.push_back(e.kind + " " + e.id + " " + e.hash);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(items(g.a), items(g.b));
    const std::string branch = sync::branch_id("v", b_version);
    for (auto* dev : {&g.a, &g.b}) {
        SCOPED_TRACE(dev->name);
        EXPECT_EQ((*dev->d.body("vode", "v"))["messages"].back()["content"], "from a");
        const auto side = dev->d.body("vode", branch);
        ASSERT_TRUE(side);
        EXPECT_EQ((*side)["messages"].back()["content"], "from b");
        EXPECT_EQ((*side)["title"], "Chat (synced branch)");
        EXPECT_EQ((*dev->d.body("card", "k"))["data"]["name"], "Kim of a");
    }
    // Both conflicts are listed on both, under one id each: b's card edit was set aside on b
    // (b rounded after a), and travels with b's row so that a, whose edit was kept, lists it too.
    const auto listed = [](RoundDevice& dev) {
        std::vector<std::string> out;
        auto conn = dev.d.db.lock();
        for (auto st = conn->prepare("SELECT id, reason, item, mine FROM sync_conflicts ORDER BY reason"); st.step();)
            out.push_back(st.get_text(0) + " " + st.get_text(1) + " " + st.get_text(2) + " " + st.get_text(3));
        return out;
    };
    const auto on_a = listed(g.a), on_b = listed(g.b);
    ASSERT_EQ(on_b.size(), 2u);
    ASSERT_EQ(on_a.size(), 2u);
    EXPECT_NE(on_b[0].find(" edit k 1"), std::string::npos);
    EXPECT_NE(on_b[1].find(" fork v 1"), std::string::npos);
    for (std::size_t i = 0; i < 2; ++i) {  // the same conflicts, a's versions kept
        EXPECT_EQ(on_a[i].substr(0, on_a[i].size() - 1) + "1", on_b[i]);
        EXPECT_EQ(on_a[i].back(), '0');
    }
    // a's edit conflict holds b's version, which a never met otherwise.
    const auto rows = sync::conflict_rows_read(g.a.d.db, std::nullopt);
    const auto edit = std::find_if(rows.begin(), rows.end(), [](const sync::ConflictRow& r) { return r.reason == "edit"; });
    ASSERT_NE(edit, rows.end());
    EXPECT_EQ(edit->body["data"]["name"], "Kim of b");
}

// A live session holds the backup slot for each batch it writes. Sync now, run meanwhile,
// waits for that write and takes the other device's change; the wait is bounded, after which
// the change is left to the next round without a word; only a backup that runs is reported.
TEST(NotesRound, SyncNowWaitsForALiveSessionsWriteButReportsABackup) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        bool backup;                     // the slot is a backup's, else a live session's write
        std::chrono::milliseconds held;  // when the holder lets go
        std::chrono::milliseconds wait;  // how long the round's apply may wait
        std::optional<std::string> error;
        bool arrived;  // the card came with this Sync now
        std::string result;
        std::vector<std::string> from;
    };
    const Case cases[] = {
        {"a live write lets go", false, 500ms, library::BackupJob::sync_wait, std::nullopt, true, "got", {"Laptop"}},
        // Not up to date: Laptop's card is still to come.
        {"a live write holds on past the wait", false, 60s, 500ms, std::nullopt, false, "working", {"Laptop"}},
        {"a backup runs", true, 60s, library::BackupJob::sync_wait, "A backup or restore is already running.", false,
         "error", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Group g;
        const auto open_a = folder_of(g.a, g.lib.folder.path());
        const auto open_b = folder_of(g.b, g.lib.folder.path());
        laptop_card_posted(g, open_a, open_b);

        g.b.slot_wait = c.wait;
        std::optional<test::SlotHolder> holder;  // a live session's batch claims it as a sync write
        holder.emplace(g.b.job, c.backup ? test::SlotHolder::As::Backup : test::SlotHolder::As::SyncWrite, c.held);
        const sync::SyncNow now = g.b.sync_now(open_b);
        holder.reset();
        EXPECT_EQ(now.error, c.error);
        EXPECT_EQ(now.result == "error", c.error.has_value()) << now.result;
        EXPECT_EQ(now.result == "got", c.arrived) << now.result;
        EXPECT_EQ(now.result, c.result);
        EXPECT_EQ(now.from, c.from);
        EXPECT_EQ(g.b.d.body("card", "c1").has_value(), c.arrived);

        // With the slot free the next round brings what was left, so nothing was lost.
        const auto next = g.b.round(open_b);
        EXPECT_TRUE(next.problems.empty()) << next.problems.front();
        ASSERT_TRUE(g.b.d.body("card", "c1"));
        EXPECT_EQ((*g.b.d.body("card", "c1"))["data"]["name"], "Ann");
    }
}

// While Sync now waits for a live session's write, the mailbox lock is free: a lobby answer,
// which takes it, goes on meanwhile; once the write lets go the notes are read again and the
// change arrives with this Sync now.
TEST(NotesRound, TheWaitForALiveSessionsWriteLeavesTheMailboxLockFree) {
    using namespace std::chrono_literals;
    Group g;
    const auto open_a = folder_of(g.a, g.lib.folder.path());
    const auto open_b = folder_of(g.b, g.lib.folder.path());
    laptop_card_posted(g, open_a, open_b);

    g.b.slot_wait = 20s;  // only a round that waits under the lock would see it run out
    std::optional<test::SlotHolder> holder;
    holder.emplace(g.b.job, test::SlotHolder::As::SyncWrite, 10min);
    auto ctx = g.b.ctx_of(open_b);
    std::promise<void> read;
    bool told = false;
    ctx.notes = [&] {
        if (!std::exchange(told, true)) read.set_value();
    };
    auto now = std::async(std::launch::async, [&] { return sync::sync_now_run(ctx); });
    read.get_future().wait();  // the round has read Laptop's note, under the lock
    {
        std::lock_guard mailbox(g.b.state.sync_lock);
        EXPECT_EQ(now.wait_for(0s), std::future_status::timeout);  // still waiting for the write
        EXPECT_FALSE(g.b.state.round_busy.load());
        EXPECT_FALSE(g.b.d.body("card", "c1").has_value());
    }
    holder.reset();
    const sync::SyncNow answer = now.get();
    EXPECT_EQ(answer.result, "got");
    EXPECT_EQ(answer.from, std::vector<std::string>{"Laptop"});
    ASSERT_TRUE(g.b.d.body("card", "c1"));
    EXPECT_EQ((*g.b.d.body("card", "c1"))["data"]["name"], "Ann");
}

// Two devices save one item at once, then one of them (or the third) deletes it. Where the
// deletion meets a version it does not descend from, that version is kept, and it must travel
// to the devices that applied the deletion, whose deletion is numbered past it: further rounds
// bring all three to the same library.
TEST(NotesRound, AnEditKeptAgainstADeletionReachesEveryDevice) {
    struct Case {
        const char* what;
        std::array<std::string, 3> ids;  // of P and Q, who both save, and of T
        std::size_t deleter;              // 0 P, 1 Q, 2 T
        const char* kind;
        bool kept;  // the edit outlives the deletion
    };
    const std::string& d1 = test::kDevA;
    const std::string& d2 = test::kDevB;
    const std::string& d3 = test::kDevC;
    const Case cases[] = {
        {"the winner deletes a card", {d1, d2, d3}, 0, "card", false},
        {"the third deletes a card, read first by the loser", {d2, d3, d1}, 2, "card", false},
        {"the third deletes a card, read last by the loser", {d1, d2, d3}, 2, "card", false},
        {"the loser deletes a card", {d1, d2, d3}, 1, "card", true},
        {"the winner deletes a chat", {d1, d2, d3}, 0, "vode", false},
        {"the third deletes a chat, read first by the loser", {d2, d3, d1}, 2, "vode", false},
        {"the loser deletes a chat", {d1, d2, d3}, 1, "vode", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoundTrio g(c.ids);
        const std::string kind = c.kind, item = kind == "card" ? "k" : "v";
        const auto save = [&](std::size_t i, const std::string& text) {
            auto& d = g.dev[i]->d;
            if (kind == "card") d.save_card("k", text);
            else d.save_chat("v", {"hello", text});
            d.scan();
        };
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);  // each hears of the others
        g.dev[0]->d.save_card("c1", "Ann");  // the chats' character
        save(0, "first");
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);
        for (std::size_t i : {0u, 1u, 2u}) ASSERT_TRUE(g.dev[i]->d.body(kind, item)) << g.dev[i]->name;

        // Both save before either hears of the other; Q's version goes out first, so P meets
        // it before posting its own, and T meets both.
        save(0, "saved on P");
        save(1, "saved on Q");
        g.round(1);
        g.round(0);
        g.round(2);
        auto& x = g.dev[c.deleter]->d;
        if (kind == "card") library::card_delete(x.images, x.vault, x.db, "k", false);
        else library::vode_delete(x.images, x.vault, x.db, "v");
        sync::ledger_touch(x.ctx, x.me.id, kind, item);
        ASSERT_TRUE(sync::sync_items_read(x.db, kind, item)->entry.deleted);
        g.round(c.deleter);

        for (int pass = 0; pass < 6; ++pass)
            for (std::size_t i : {1u, 0u, 2u}) g.round(i);
        EXPECT_TRUE(rounds_settle(g, 4));
        const std::string on_p = g.state(0, kind, item);
        EXPECT_EQ(g.state(1, kind, item), on_p);
        EXPECT_EQ(g.state(2, kind, item), on_p);
        for (std::size_t i : {0u, 1u, 2u}) {
            const auto body = g.dev[i]->d.body(kind, item);
            EXPECT_EQ(body.has_value(), c.kept) << g.dev[i]->name;
            if (body) {
                EXPECT_NE(body->dump().find("saved on P"), std::string::npos) << g.dev[i]->name;
            }
        }
    }
}

// Two versions part from one card and the one that wins the tie-break is numbered below the
// other: the device whose losing version carries the higher number must still take the winner.
TEST(NotesRound, AWinningEditNumberedBelowTheLosingOneReachesEveryDevice) {
    struct Case {
        const char* what;
        bool on_the_third;  // Q saves over T's version, else Q saves twice over the first
    };
    const Case cases[] = {
        {"the loser saved twice", false},
        {"the loser saved over a third device's version", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoundTrio g({test::kDevA, test::kDevB, test::kDevC});  // P wins against both
        auto& p = g.dev[0]->d;
        auto& q = g.dev[1]->d;
        auto& t = g.dev[2]->d;
        const auto save = [](test::NotesDevice& d, const std::string& text) {
            d.save_card("k", text);
            d.scan();
        };
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);  // each hears of the others
        save(p, "first");
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);
        ASSERT_TRUE(q.body("card", "k"));
        ASSERT_TRUE(t.body("card", "k"));

        save(p, "saved on P");  // version 2, before P hears of any other
        if (c.on_the_third) {
            save(t, "saved on T");
            g.round(2);
            g.round(1);  // Q takes T's version 2
            ASSERT_NE(q.body("card", "k")->dump().find("saved on T"), std::string::npos);
        } else {
            save(q, "saved on Q");
        }
        save(q, "saved again on Q");
        ASSERT_EQ(sync::sync_items_read(q.db, "card", "k")->entry.ver, 3);
        g.round(1);
        g.round(0);
        g.round(2);

        EXPECT_TRUE(rounds_settle(g, 8));
        const std::string on_p = g.state(0, "card", "k");
        EXPECT_EQ(g.state(1, "card", "k"), on_p);
        EXPECT_EQ(g.state(2, "card", "k"), on_p);
        for (std::size_t i : {0u, 1u, 2u}) {
            const auto body = g.dev[i]->d.body("card", "k");
            ASSERT_TRUE(body) << g.dev[i]->name;
            EXPECT_NE(body->dump().find("saved on P"), std::string::npos) << g.dev[i]->name;
        }
    }
}

// A backup restored on P brings back an older card over Q's edit: Q keeps its edit against the
// restore (to be settled by the person) and P keeps what it restored, whether or not P had taken
// Q's edit before. Each side having seen the other's version, the rounds come to rest instead of
// announcing both versions again and again.
TEST(NotesRound, ARestoreKeptAgainstAnEditComesToRest) {
    struct Case {
        const char* what;
        bool taken_first;  // P had taken Q's edit when it restored
    };
    const Case cases[] = {
        {"the restore replaces the edit it had taken", true},
        {"the restore meets an edit it never had", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoundTrio g({test::kDevA, test::kDevB, test::kDevC});
        auto& p = g.dev[0]->d;
        auto& q = g.dev[1]->d;
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);
        p.save_card("k", "first");
        p.scan();
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);
        q.save_card("k", "saved on Q");
        q.scan();
        if (c.taken_first)
            for (std::size_t i : {1u, 0u, 2u}) g.round(i);

        std::string backed_up = "first";
        if (!c.taken_first) {  // P's own edit went into the backup; P saved again since
            backed_up = "backed up on P";
            for (const char* text : {"backed up on P", "saved on P"}) {
                p.save_card("k", text);
                p.scan();
            }
        }
        p.save_card("k", backed_up);  // what the backup held
        sync::pending_event_set(p.db, "restore:1700000000000");
        p.scan();
        ASSERT_TRUE(sync::sync_items_read(p.db, "card", "k")->entry.event);

        EXPECT_TRUE(rounds_settle(g, 8));
        EXPECT_NE(p.body("card", "k")->dump().find(backed_up), std::string::npos);
        EXPECT_NE(q.body("card", "k")->dump().find("saved on Q"), std::string::npos);
        EXPECT_EQ(g.state(2, "card", "k"), g.state(1, "card", "k"));
        EXPECT_EQ(q.count("SELECT COUNT(*) FROM sync_conflicts WHERE reason='restore'"), 1);
    }
}

// A device removed from the group keeps the old key until the others rotate away from it. Under
// a fresh id, whether it names that id in its own note or posts a note under it, it is no member
// to a device that meets it in the round that takes the new key, and that device's rotation
// hands the fresh id no copy of the key.
TEST(NotesRound, ARemovedDeviceUnderAFreshIdNeverGetsTheNewKey) {
    const std::string fresh_id = "d4dddddddddddddddddddddddddddddd";
    for (const bool own_note : {false, true}) {
        SCOPED_TRACE(own_note ? "a note under the fresh id" : "the fresh id in the removed device's note");
        RoundTrio g({test::kDevA, test::kDevB, test::kDevC});
        auto& p = *g.dev[0];
        auto& q = *g.dev[1];
        auto& t = *g.dev[2];
        for (std::size_t i : {0u, 1u, 2u}) g.round(i);  // each hears of the others
        const auto box_of = [](RoundDevice& d) {
            return sync::TransportList{{"folder", std::shared_ptr<sync::SyncTransport>(&d.d.box, [](sync::SyncTransport*) {})}};
        };
        const auto control = [](RoundDevice& d) {
            return sync::ControlCtx{d.d.vault, d.d.db, d.state.devices, d.d.me, sync::vault_scope_read(), core::system_clock()};
        };

        // P takes T out: the new key is in force on P, its rekey waits in the old key's box.
        auto remover = control(p);
        sync::sync_remove_device_work(remover, box_of(p), t.d.me.id);
        const auto fresh_key = sync::sync_key_load(p.d.vault, p.d.db).value();
        ASSERT_NE(fresh_key, g.lib.secret);

        // T, still holding the old key, makes a device of a fresh id and key a member.
        RoundDevice fresh(fresh_id, "Fresh", g.lib);
        const sync::Member named = fresh.member();
        if (own_note) {
            auto roster = sync::roster_load(t.d.vault, t.d.db);
            roster.push_back(named);
            sync::sync_key_save(fresh.d.vault, fresh.d.db, g.lib.secret);
            sync::roster_replace(fresh.d.vault, fresh.d.db, roster);
            sync::outbox_save(fresh.d.vault, fresh.d.db, {});
            sync::library_history_start(fresh.locks.of(fresh.d.root.get()), fresh.d.db, fresh.d.vault, fresh_id,
                                        sync::OwnRecord::Announced);
            fresh.round(folder_of(fresh, g.lib.folder.path()));
        } else {
            sync::roster_upsert(t.d.vault, t.d.db, {named});
            {
                auto hold = t.d.lock.exclusive();
                sync::ledger_scan_held(t.d.ctx, {"device"});
            }
            sync::sync_note_write({t.d.vault, t.d.db, t.d.keys, t.state.devices, t.d.me, "T", "folder", t.d.box,
                                   sync::round_now_ms(core::system_clock()), true, 0});
        }

        // Q reads it in the round whose devices step takes P's key.
        q.round(g.open[1]);
        EXPECT_EQ(sync::sync_key_load(q.d.vault, q.d.db), fresh_key);
        for (const auto& m : sync::roster_load(q.d.vault, q.d.db)) {
            if (m.device == fresh_id) {
                EXPECT_TRUE(m.removed);
            }
        }

        // No copy of the new key waits for the fresh id.
        auto waiting = control(fresh);
        if (!own_note) {
            sync::sync_key_save(fresh.d.vault, fresh.d.db, g.lib.secret);
            sync::roster_replace(fresh.d.vault, fresh.d.db, sync::roster_load(t.d.vault, t.d.db));
        }
        for (int step = 0; step < 2; ++step) sync::rotation_step(waiting, fresh.d.box);
        EXPECT_EQ(sync::sync_key_load(fresh.d.vault, fresh.d.db), g.lib.secret);
        for (const auto& r : sync::control_records_read(waiting, fresh.d.box, sync::ControlBox::group(g.lib.secret), "regrant",
                                                        true, std::nullopt)) {
            EXPECT_NE(sync::body_text(r.body, "to"), fresh_id);
        }
    }
}
