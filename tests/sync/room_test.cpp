// The relay room between devices in one process, against the loopback fake relay: who hosts
// and who joins, "replaced" and the next attempt, the relay's refusals and closings, the pause
// after a failure, the direct link taking a device over and the idle end.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/sha256.hpp"
#include "fakes/relay.hpp"
#include "sync/room/room_api.hpp"
#include "sync/room/room_session.hpp"

namespace ovik::test {
namespace {

using namespace std::chrono_literals;

// Compared character for character with the note in room_status, so a change of the wording has to
// be made here as well.
constexpr const char* kCap = "Today's sync allowance through Qel is used up; it starts again tomorrow.";
constexpr const char* kUnreachable = "Qel could not be reached for syncing.";

// The test's own derivation of the room id. The fixture's keys callback hands it to the room code,
// and the log checks look for it after words such as "join" and "opened".
std::string room_id_of(const std::string& secret) {
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}).substr(0, 32);
}

// Asks every 10 ms until the predicate holds or the limit passes, and once more at the end, so a
// change during the last sleep still counts. The predicate runs on the test thread and may take
// the locks it needs.
bool room_eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

// A live session that says who it is, names the peer from the first record and lasts until
// stopped or the link ends.
core::Task<sync::LiveEnd> hello_live(std::string me, std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop,
                                     sync::PeerKnown known) {
    sync::SyncRecord hello;
    hello.device = me;
    hello.kind = "hello";
    hello.seq = 1;
    hello.body = {1, 2, 3};
    // Each side sends before it listens. Both devices run this same session, so neither waits for
    // the other to speak first.
    auto send = link->send(hello);
    co_await std::move(send);
    bool named = false;
    // The stop flag is looked at between waits of at most 50 ms, which bounds how long a quiet
    // session outlasts a stop.
    while (!stop->load()) {
        auto next = link->receive_within(50ms);
        auto got = co_await std::move(next);
        if (got.kind == sync::PeerLink::Received::Kind::End) break;
        // Only the first record names the peer; later ones are read and dropped, so known is
        // called at most once per session.
        if (got.kind == sync::PeerLink::Received::Kind::Record && !named) {
            named = true;
            known(got.record.device, "Name " + got.record.device);
        }
    }
    co_return sync::LiveEnd{};
}

// What one device's callbacks answer from. mu guards the fields that tests change while a room may
// be running: candidates, live_direct, dialled, signed_in and vault. base is read without it, so
// tests set it only while that device has no room open.
struct Device {
    std::string id;
    sync::RoomState state;
    // A clock in milliseconds that moves only when a test moves it. Pauses and idle times of
    // minutes can so be crossed at once, and limits checked to the millisecond.
    std::atomic<std::int64_t> now{1'000'000};
    std::mutex mu;
    std::vector<sync::RoomCandidate> candidates;
    std::map<std::string, bool> live_direct;
    std::map<std::string, std::int64_t> dialled;
    bool signed_in = true;
    std::string vault = "/data/vault";
    std::string base;
    std::optional<std::string> keys_failure;
    std::atomic<int> raised{0};
};

struct RoomTest : ::testing::Test {
    core::Runtime rt{core::RuntimeOptions{2, 2}};
    fakes::FakeRelay relay;
    // Both devices get the same secret, hence the same room id; this is how they meet at the
    // relay.
    const std::string secret = std::string(64, 'e');
    Device a, b;

    RoomTest() {
        a.id = std::string(32, 'a');
        b.id = std::string(32, 'b');
        // The false says there is no endpoint record for the other device, so the room is wanted
        // at once, without first giving a direct dial its time.
        a.candidates = {{b.id, false}};
        b.candidates = {{a.id, false}};
        a.base = b.base = relay.base();
    }
    // Sessions are stopped before the runtime shuts down, and all of it happens while the devices
    // still exist: the callbacks made in ctx hold plain pointers to them.
    ~RoomTest() override {
        sync::room_stop_all(a.state);
        sync::room_stop_all(b.state);
        rt.shutdown();
    }

    // Makes a fresh context for each check. It refers to the device's state and points at the
    // device itself, so the device must outlive any room opened with it. What has to last between
    // checks lives in RoomState.
    sync::RoomCtx ctx(Device& d) {
        sync::RoomCtx c{rt, d.state};
        c.live_run = [me = d.id](std::unique_ptr<sync::PeerLink> link, sync::LiveStop stop, sync::PeerKnown known) {
            return hello_live(me, std::move(link), std::move(stop), std::move(known));
        };
        Device* p = &d;
        c.vault_identity = [p] {
            std::lock_guard hold(p->mu);
            return std::optional<std::string>(p->vault);
        };
        c.may_open = [] { return true; };
        c.signed_in = [p] {
            std::lock_guard hold(p->mu);
            return p->signed_in;
        };
        c.candidates = [p] {
            std::lock_guard hold(p->mu);
            return p->candidates;
        };
        c.direct_live = [p](const std::string& device) {
            std::lock_guard hold(p->mu);
            // Indexing adds a false entry for a device not yet in the map, so an unknown device
            // counts as not live. It also changes the map, which is why even this read needs the
            // lock.
            return p->live_direct[device];
        };
        c.direct_dial_last = [p](const std::string& device) -> std::optional<std::int64_t> {
            std::lock_guard hold(p->mu);
            auto it = p->dialled.find(device);
            // Never dialled is told apart from dialled at some time; WhoTheRoomServes expects the
            // two to be treated differently.
            if (it == p->dialled.end()) return std::nullopt;
            return it->second;
        };
        c.keys = [p, s = secret]() -> sync::RoomKeys {
            if (p->keys_failure) throw std::runtime_error(*p->keys_failure);
            return {s, room_id_of(s), std::string(64, '9'), p->id};
        };
        c.token = [] { return std::string("access-token"); };
        c.relay_base = [p] { return p->base; };
        c.raise_direct = [p] { ++p->raised; };
        c.now_ms = [p] { return p->now.load(); };
        // Waits and pauses are kept short in real time, so that hosting again, the pause after
        // "replaced" and the watcher fit well within the limits of room_eventually.
        c.timing.connect = 3s;
        c.timing.first_message = 3s;
        c.timing.control_wait = 50ms;
        c.timing.rehost_pause = 20ms;
        c.timing.watcher = 20ms;
        c.timing.replaced_pause = [] { return std::chrono::milliseconds(30); };
        return c;
    }

    void check(Device& d, bool force = false) { sync::sync_room_check(ctx(d), d.now.load(), force); }

    // room_vault has a value while a room is open or being attempted. It says nothing about a live
    // session: in the dropped host test the word is still "connected" after this has turned false.
    static bool open(Device& d) {
        std::lock_guard hold(d.state.mu);
        return d.state.room_vault.has_value();
    }
    // Also true for a device that never opened a room, so waiting for it proves something only
    // after a check that did open one.
    static bool ended(Device& d) { return !open(d); }
    static std::string word(Device& d) { return sync::room_status(d.state).room; }
    static std::vector<std::pair<std::string, std::string>> peers(Device& d) { return sync::room_status(d.state).peers; }

    // A hosts (its join finds no room), B joins; both list each other.
    void meet() {
        // A must be waiting before B checks. Started together, both joins could find no room and
        // both devices would host.
        check(a);
        ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; }));
        check(b);
        ASSERT_TRUE(room_eventually([&] { return word(a) == "connected" && word(b) == "connected"; }));
    }
};

TEST_F(RoomTest, NoRoomThenHostThenJoin) {
    meet();
    const std::string room = room_id_of(secret);
    const auto log = relay.sync_log();
    // Three entries from A, which joins in vain and then hosts, and at least the join from B.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3), (std::vector<std::string>{"join " + room, "host " + room, "opened " + room}));
    EXPECT_EQ(peers(a), (std::vector<std::pair<std::string, std::string>>{{b.id, "Name " + b.id}}));
    EXPECT_EQ(peers(b), (std::vector<std::pair<std::string, std::string>>{{a.id, "Name " + a.id}}));
    EXPECT_EQ(sync::room_status(a.state).note, std::nullopt);
    EXPECT_GT(a.raised.load(), 0);
    // A second check while the room is open opens nothing more.
    check(b);
    // Nothing can be waited for when nothing should happen, so a second join gets 100 ms to show
    // up before the count.
    std::this_thread::sleep_for(100ms);
    const auto after = relay.sync_log();
    // One join is A's, which found no room, and the other is B's.
    EXPECT_EQ(std::count(after.begin(), after.end(), "join " + room), 2);
}

TEST_F(RoomTest, TheDirectLinkTakesADeviceOver) {
    meet();
    {
        // The flag is set before the session is stopped, so whatever the room decides after the
        // stop already sees B served directly.
        std::lock_guard hold(a.mu);
        a.live_direct[b.id] = true;
    }
    sync::room_stop_device(a.state, b.id);
    ASSERT_TRUE(room_eventually([&] { return peers(a).empty(); }));
    // B's session ends with the link; as host A waits on until nobody needs the room.
    ASSERT_TRUE(room_eventually([&] { return peers(b).empty(); }));
    EXPECT_TRUE(open(a));
    // Two minutes pass on the device's own clock, enough for the idle end, without any real
    // waiting.
    a.now += 120'000;
    ASSERT_TRUE(room_eventually([&] { return ended(a); }));
    EXPECT_EQ(word(a), "off");
    EXPECT_TRUE(relay.wait_sync_log("closed " + room_id_of(secret), 1, 5s));
}

TEST_F(RoomTest, APeerNamedLiveDirectlyEndsItsRoomSession) {
    {
        std::lock_guard hold(b.mu);
        b.live_direct[a.id] = true;  // B's candidate list still has A marked without a record
        // With A live over the direct link, only the second candidate gives B a reason to open a
        // room. Without it the check would open nothing and the test would not reach the session
        // with A.
        b.candidates = {{a.id, false}, {std::string(32, 'c'), false}};
    }
    check(a);
    ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; }));
    check(b);
    // B's session learns its peer is A, which the direct link serves: it ends; B was the joiner.
    ASSERT_TRUE(room_eventually([&] { return ended(b); }));
    EXPECT_TRUE(peers(b).empty());
    // A joiner has no room to keep for others, so B is off as soon as its session ends, unlike the
    // hosting A in the test before.
    EXPECT_EQ(word(b), "off");
}

TEST_F(RoomTest, ReplacedThenTheNextAttemptJoins) {
    check(a);
    ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; }));
    const std::string room = room_id_of(secret);
    // B finds no room either, hosts the same room, and the relay tells A "replaced".
    relay.sync_refuse_next(404, "no_room");
    // The forced 404 answers B's join although A is hosting, which sends B down the hosting path.
    check(b);
    ASSERT_TRUE(room_eventually([&] { return word(a) == "connected" && word(b) == "connected"; }));
    const auto log = relay.sync_log();
    // One opening by A and one by B. After "replaced" A joins B's room and does not host a third
    // time.
    EXPECT_EQ(std::count(log.begin(), log.end(), "opened " + room), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "join " + room), 3);  // A, B, then A again
    EXPECT_EQ(sync::room_status(a.state).note, std::nullopt);
}

TEST_F(RoomTest, FourAttemptsAtMost) {
    check(a);
    const std::string room = room_id_of(secret);
    for (int i = 1; i <= 4; ++i) {
        // Waiting for the i-th opening first makes sure the "waiting" seen next belongs to this
        // attempt and not to the one before.
        ASSERT_TRUE(relay.wait_sync_log("opened " + room, i, 5s)) << i;
        ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; })) << i;
        relay.sync_closing("replaced");
        ASSERT_TRUE(relay.wait_sync_log("closed " + room, i, 5s)) << i;
    }
    ASSERT_TRUE(room_eventually([&] { return ended(a); }));
    const auto log = relay.sync_log();
    // Counted after the room has ended, so a fifth attempt would show here. Running out of
    // attempts is not treated as a failure: no note, and the word is "off", not "error".
    EXPECT_EQ(std::count(log.begin(), log.end(), "opened " + room), 4);
    EXPECT_EQ(sync::room_status(a.state).note, std::nullopt);
    EXPECT_EQ(word(a), "off");
}

TEST_F(RoomTest, RefusalsGiveTheirSentencesAndThePause) {
    struct Case {
        unsigned status;
        std::string word;
        std::string sentence;
    };
    const std::vector<Case> cases{
        {429, "cap", kCap},
        {429, "slow_down", "Qel asked this device to wait before opening another sync room."},
        {403, "unverified", "Verify your Qel Vevu account's email to sync through Qel."},
        {500, "odd", kUnreachable},
        {0, "", kUnreachable},  // no relay at that address
    };
    for (const auto& c : cases) {
        {
            // The device's clock stands still in this test, so without the reset the pause left by
            // one case would keep the next from opening. An old note could also pass for the new
            // one.
            std::lock_guard hold(a.state.mu);
            a.state.last_note.reset();
            a.state.not_before = 0;
        }
        // Status 0 marks the case without any answer: the address is changed and no refusal is
        // prepared. It must give the same sentence as a 500.
        a.base = c.status ? relay.base() : "ws://example.org:1";
        if (c.status) relay.sync_refuse_next(c.status, c.word);
        check(a);
        ASSERT_TRUE(room_eventually([&] { return ended(a); })) << c.word;
        const auto status = sync::room_status(a.state);
        EXPECT_EQ(status.note, c.sentence) << c.word;
        EXPECT_EQ(status.room, "error") << c.word;
        std::lock_guard hold(a.state.mu);
        // Every failure here sets the same pause of two minutes. From a clock of 1'000'000 the
        // next unforced opening is due at 1'120'000.
        EXPECT_EQ(a.state.not_before, a.now.load() + 120'000) << c.word;
    }
}

TEST_F(RoomTest, APausedRoomOpensOnlyWhenForcedOrLater) {
    relay.sync_refuse_next(429, "slow_down");
    check(a);
    ASSERT_TRUE(room_eventually([&] { return ended(a); }));
    const std::string room = room_id_of(secret);
    struct Step {
        std::int64_t later;
        bool force;
        bool opens;
    };
    // The times count from the unmoved clock of 1'000'000, so they do not add up. The pause lasts
    // until 1'120'000: 1'001'000 and 1'119'999 are too early, and the third step is as early as
    // the first but forced.
    const std::vector<Step> steps{{1'000, false, false}, {119'999, false, false}, {1'000, true, true}};
    for (const auto& s : steps) {
        const auto before = relay.sync_log();
        // Joins are counted before the check, so the wait below is for a new one and is not met by
        // the join that was refused.
        const auto joins = std::count(before.begin(), before.end(), "join " + room);
        sync::sync_room_check(ctx(a), a.now.load() + s.later, s.force);
        EXPECT_EQ(open(a), s.opens) << s.later;
        if (s.opens) {
            EXPECT_TRUE(relay.wait_sync_log("join " + room, static_cast<int>(joins) + 1, 5s));
        }
    }
}

TEST_F(RoomTest, WhoTheRoomServes) {
    struct Case {
        bool fresh;
        std::optional<std::int64_t> dialled_ago;
        bool direct;
        bool signed_in;
        bool opens;
    };
    const std::vector<Case> cases{
        {false, std::nullopt, false, true, true},   // no endpoint record
        {true, std::nullopt, false, true, false},   // a record, never dialled
        {true, 34'999, false, true, false},         // dialled too recently
        {true, 35'000, false, true, true},          // the dial had its time
        {false, std::nullopt, true, true, false},   // live over the direct link
        {false, std::nullopt, false, false, false}, // not signed in
    };
    for (const auto& c : cases) {
        {
            std::lock_guard hold(a.mu);
            a.candidates = {{b.id, c.fresh}};
            a.dialled.clear();
            // Turns an age into a time on the device's clock: 35'000 ago is 965'000 and opens the
            // room, 34'999 ago is 965'001 and does not. The limit itself counts as long enough.
            if (c.dialled_ago) a.dialled[b.id] = a.now.load() - *c.dialled_ago;
            a.live_direct[b.id] = c.direct;
            a.signed_in = c.signed_in;
        }
        check(a);
        // Read straight after the check with no waiting, which holds because sync_room_check marks
        // the room as open before it returns.
        EXPECT_EQ(open(a), c.opens) << c.fresh << " " << c.dialled_ago.value_or(-1);
        // Closes what a case may have opened, so that the next one starts without a room. Where
        // nothing opened, the wait below is met at once.
        sync::room_stop_all(a.state);
        ASSERT_TRUE(room_eventually([&] { return ended(a); }));
    }
}

TEST_F(RoomTest, ClosingsWhileHosting) {
    struct Case {
        std::string reason;
        std::optional<std::string> note;
    };
    // Both reasons end the hosting, but only "cap" has something to tell the user; "expired"
    // leaves the note empty.
    const std::vector<Case> cases{{"cap", std::string(kCap)}, {"expired", std::nullopt}};
    for (const auto& c : cases) {
        {
            std::lock_guard hold(a.state.mu);
            a.state.last_note.reset();
            a.state.not_before = 0;
        }
        check(a);
        ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; })) << c.reason;
        relay.sync_closing(c.reason);
        ASSERT_TRUE(room_eventually([&] { return ended(a); })) << c.reason;
        EXPECT_EQ(sync::room_status(a.state).note, c.note) << c.reason;
    }
}

TEST_F(RoomTest, ADroppedHostOpensTheRoomAgainWithItsKeyAlone) {
    check(a);
    ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; }));
    const std::string room = room_id_of(secret);
    relay.sync_drop_hosts();
    // This log entry differs from the plain "opened" one and shows that the second opening carried
    // the room key but no access token.
    ASSERT_TRUE(relay.wait_sync_log("opened without a token " + room, 1, 5s));
    EXPECT_TRUE(open(a));
    // A joiner still finds the room.
    check(b);
    ASSERT_TRUE(room_eventually([&] { return word(a) == "connected" && word(b) == "connected"; }));
    // Once the relay refuses the next re-opening, the room ends without a note.
    relay.sync_refuse_next(500, "down");
    // The refusal is prepared before the hosts are dropped. The other way round, A could open the
    // room again before the refusal was in place.
    relay.sync_drop_hosts();
    ASSERT_TRUE(room_eventually([&] { return word(a) == "connected" && !open(a); }));  // the session outlives the host
    EXPECT_EQ(sync::room_status(a.state).note, std::nullopt);
}

TEST_F(RoomTest, AChangedVaultEndsTheRoomQuietly) {
    check(a);
    ASSERT_TRUE(room_eventually([&] { return word(a) == "waiting"; }));
    {
        std::lock_guard hold(a.mu);
        // The room was opened under "/data/vault". Once vault_identity answers differently the
        // room must end, and since this is no failure the word goes to "off", not "error".
        a.vault = "/data/other";
    }
    ASSERT_TRUE(room_eventually([&] { return ended(a); }));
    EXPECT_EQ(word(a), "off");
}

TEST(RoomSessionNotes, WhatAnEndLeaves) {
    struct Case {
        sync::LiveEnd end;
        std::optional<std::string> note;
    };
    // A changed vault gets the room's own wording, another text passes through unchanged, and
    // items that did not sync are joined with commas behind a fixed opening. An end with nothing
    // to say leaves the earlier note alone.
    const std::vector<Case> cases{
        {{std::string("The open vault changed, so this sync session ended."), {}, true}, std::string("The open vault changed, so the Qel session ended.")},
        {{std::string("the other device speaks another version"), {}}, std::string("the other device speaks another version")},
        {{std::nullopt, {"card x", "chat y"}}, std::string("Some items did not sync: card x, chat y")},
        {{std::nullopt, {}}, std::string("earlier")},
    };
    for (const auto& c : cases) {
        sync::RoomState state;
        // Set beforehand, so the last case can tell a note that was kept from one that was
        // cleared.
        state.last_note = "earlier";
        sync::room_session_noted(state, c.end);
        EXPECT_EQ(state.last_note, c.note);
    }
}

}  // namespace
}  // namespace ovik::test
