// Notes rounds between two devices of one group sharing a sync folder: a change saved on one
// reaches the other, and the flags decide which steps run.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "notes_device_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "support/manual_clock.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/notes_round.hpp"

using namespace ovik;

namespace {

// A device of the group with the process state a round runs with.
struct RoundDevice {
    test::NotesDevice& d;
    sync::SyncState state;
    library::BackupJob job;
    sync::PostSchedule schedule;
    test::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(test::kNotesNow))};
    std::vector<std::string> events;

    explicit RoundDevice(test::NotesDevice& device) : d(device) {}

    sync::Member member() {
        return sync::Member{d.me.id, core::hex(sync::device_public_own(state.devices, d.me, d.vault)), std::nullopt,
                            d.me.id.substr(0, 2), 1000, false, std::nullopt};
    }
    sync::RoundSummary round(sync::RoundFlags flags) {
        sync::RoundIn in{state,
                         d.ctx,
                         d.me,
                         job,
                         d.root,
                         [this](vault::Vault&, db::Db&) { return std::shared_ptr<sync::SyncTransport>(&d.box, [](sync::SyncTransport*) {}); },
                         schedule,
                         clock,
                         nullptr,
                         nullptr,
                         [this](std::string_view e) { events.emplace_back(e); },
                         nullptr};
        return sync::sync_notes_round(in, flags, false);
    }
};

struct Group {
    test::SharedLibrary lib;
    test::NotesDevice a_dev{test::kDevA, lib.library, lib.secret, lib.folder.path()};
    test::NotesDevice b_dev{test::kDevB, lib.library, lib.secret, lib.folder.path()};
    RoundDevice a{a_dev}, b{b_dev};

    Group() {
        const std::vector<sync::Member> roster{a.member(), b.member()};
        for (auto* d : {&a, &b}) {
            sync::sync_key_save(d->d.vault, d->d.db, lib.secret);
            sync::roster_replace(d->d.vault, d->d.db, roster);
        }
    }
};

}  // namespace

TEST(NotesRound, ASavedCardReachesTheOtherDevice) {
    Group g;
    for (auto* d : {&g.a, &g.b}) d->round({.check = true, .post = true});  // each announces itself
    g.a.d.save_card("c1", "Ann");
    g.a.d.scan();
    const auto posted = g.a.round({.check = true, .post = true});
    EXPECT_EQ(posted.transports, 1u);
    EXPECT_TRUE(posted.problems.empty()) << posted.problems.front();

    const auto read = g.b.round({.check = true});
    EXPECT_TRUE(read.problems.empty());
    EXPECT_EQ(read.from, std::vector<std::string>{"d1"});
    ASSERT_TRUE(g.b.d.body("card", "c1"));
    EXPECT_EQ((*g.b.d.body("card", "c1"))["data"]["name"], "Ann");
    EXPECT_NE(std::find(g.b.events.begin(), g.b.events.end(), "sync://notes"), g.b.events.end());
}

TEST(NotesRound, TheFlagsDecideWhichStepsRun) {
    Group g;
    // Without a folder the round has no transport and succeeds with nothing done.
    sync::RoundIn none{g.a.state, g.a.d.ctx, g.a.d.me, g.a.job, g.a.d.root,
                       [](vault::Vault&, db::Db&) -> std::shared_ptr<sync::SyncTransport> { throw Error("no sync folder"); },
                       g.a.schedule, g.a.clock, nullptr, nullptr, nullptr, nullptr};
    const auto empty = sync::sync_notes_round(none, {.check = true, .post = true}, false);
    EXPECT_EQ(empty.transports, 0u);
    EXPECT_TRUE(empty.problems.empty());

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
            std::lock_guard lock(g.a.schedule.mutex);
            g.a.schedule.pending = c.pending;
            g.a.schedule.last_post = test::kNotesNow - c.since_post;
        }
        sync::sync_state_delete(g.a.d.db, "mynote_hash:folder");  // any post changes the note
        g.a.round(c.flags);
        EXPECT_EQ(g.a.d.records_in(g.a.d.group_box()) != before, c.posts);
    }

    // With no group key the round ends before any transport.
    storage::settings_delete(g.b.d.db, "sync_epoch");
    EXPECT_EQ(test::failure_of([&] { g.b.round({.check = true}); }), "Sync is off for this vault.");
}

TEST(NotesRound, TheDevicesStepIsWantedForPollsAndOutboxWork) {
    Group g;
    auto& d = g.a.d;
    const std::int64_t now = test::kNotesNow;
    auto kept = [&](std::string why, std::int64_t at) {
        sync::Kept k;
        k.why = std::move(why);
        k.kind = "x";
        k.at = at;
        return k;
    };
    struct Case {
        const char* name;
        std::vector<sync::Kept> outbox;
        bool poll_due;
        bool wanted;
    } cases[] = {
        {"nothing to do", {kept("rekey", now)}, false, false},
        {"a poll was asked for", {}, true, true},
        {"a join request waits", {kept("join", now)}, false, true},
        {"a grant waits", {kept("grant:d9", now)}, false, true},
        {"a joined note waits", {kept("joined:d9", now)}, false, true},
        {"a refusal waits", {kept("denied:d9", now)}, false, true},
        {"an entry of exactly 25 days", {kept("rekey", now - 2'160'000'000)}, false, false},
        {"an entry older than 25 days", {kept("rekey", now - 2'160'000'001)}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync::outbox_save(d.vault, d.db, c.outbox);
        if (c.poll_due)
            sync::poll_due_mark(d.db);
        else
            sync::poll_due_clear(d.db);
        EXPECT_EQ(sync::devices_step_wanted(d.vault, d.db, now), c.wanted);
    }
}
