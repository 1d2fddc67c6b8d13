// Sync now's answer from a round and what is still arriving, the sentences for transport
// failures, which devices count as waiting (their notes still offer something), and the page
// told of what sync wrote.
#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/card_library_fixture.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/round/sync_now.hpp"

using namespace ovik;

TEST(SyncNow, TransportFailuresBecomeSentences) {
    // Three refusals have a sentence of their own, while SlowDown comes back as its bare code.
    const std::pair<sync::RelayRefusal, std::string> refusals[] = {
        {sync::RelayRefusal::Full, "The sync server is full right now. Try again later."},
        {sync::RelayRefusal::Forbidden, "The sync server refused this device. Check that your Qel Vevu account is verified."},
        {sync::RelayRefusal::TooLarge, "A change is too large for the sync server."},
        {sync::RelayRefusal::SlowDown, "relay_slow_down"},
    };
    for (const auto& [refusal, sentence] : refusals) EXPECT_EQ(sync::sync_relay_refusal_text(refusal), sentence) << sentence;
    const std::string unreachable = "The sync server could not be reached.";
    // Failures to connect, timeouts and a 502 answer all fold into one sentence. In the other rows
    // the text is cut at the first colon or line break and trimmed, which keeps a response body
    // such as the JSON after "bad answer" off the page. A finished sentence passes unchanged, so
    // converting twice does no harm.
    const std::pair<std::string, std::string> cases[] = {
        {"the relay answered 502 ()", unreachable},
        {"connect: error sending request for url", unreachable},
        {"the read timed out", unreachable},
        {"relay_full ", "relay_full"},
        {"bad answer: {\"error\":\"x\"}", "bad answer"},
        {"first line\nsecond", "first line"},
        {" : :: ", ""},
        {unreachable, unreachable},
    };
    for (const auto& [text, sentence] : cases) EXPECT_EQ(sync::sync_relay_error_text(text), sentence) << text;
}

TEST(SyncNow, TheAnswerFromTheRoundAndWhatIsStillComing) {
    sync::Progress none;
    sync::Progress copying;
    // Twenty items in total with five done, all of them pictures; the per-kind list adds up to the
    // same figures.
    copying.copying.push_back({"d1", "Laptop", 20, 5, {{"picture", 20, 5}}});
    sync::Progress waiting;
    waiting.waiting.emplace_back("d2", "Desk");
    struct Case {
        const char* what;
        sync::RoundSummary round;
        // A reference, so the three Progress locals above must outlive the table.
        const sync::Progress& progress;
        std::string result;
        std::vector<std::string> from;
        std::optional<std::string> error;
    };
    // The rows fix which result wins. A slow round beats a copy under way and items left; an error
    // with nothing received beats copying and waiting. Copying or items left turn "got" into
    // "working", "got" beats "waiting", and "waiting" beats "up_to_date". An error is dropped once
    // something was received, as in the first row. With "working", from names the devices still
    // sending and not those already received from: in "left while copying" the copying Laptop
    // comes first, then Desk, and Laptop isn't repeated.
    const Case cases[] = {
        {"got while the relay failed", {{"Laptop", "Desk"}, {"relay_full"}, 2, false, sync::RelayRefusal::Full}, none, "got",
         {"Laptop", "Desk"}, {}},
        {"nothing new", {{}, {}, 1, false}, none, "up_to_date", {}, {}},
        {"a first copy under way", {{}, {}, 1, false}, copying, "working", {"Laptop"}, {}},
        {"got while a copy is under way", {{"Desk"}, {}, 1, false}, copying, "working", {"Laptop"}, {}},
        {"devices never copied from", {{}, {}, 1, false}, waiting, "waiting", {"Desk"}, {}},
        {"got beats waiting", {{"Laptop"}, {}, 1, false}, waiting, "got", {"Laptop"}, {}},
        {"slow even while copying", {{}, {}, 1, true}, copying, "slow", {}, {}},
        {"no transport", {{}, {}, 0, false}, copying, "error", {},
         "Choose a sync folder, or sign in to your Qel Vevu account, to sync this device."},
        {"the relay full", {{}, {"relay_full"}, 1, false, sync::RelayRefusal::Full}, waiting, "error", {},
         "The sync server is full right now. Try again later."},
        {"unreachable and no transport", {{}, {"The sync server could not be reached."}, 0, false}, none, "error", {},
         "The sync server could not be reached."},
        // What a live session's write kept out of the round is still coming, not up to date.
        {"items left", {{}, {}, 1, false, {}, {{"Desk"}, true}}, none, "working", {"Desk"}, {}},
        {"pictures left", {{}, {}, 1, false, {}, {{}, true}}, waiting, "working", {}, {}},
        {"got and items left", {{"Laptop"}, {}, 1, false, {}, {{"Desk"}, true}}, none, "working", {"Desk"}, {}},
        {"left while copying", {{}, {}, 1, false, {}, {{"Desk", "Laptop"}, true}}, copying, "working", {"Laptop", "Desk"}, {}},
        {"slow beats left", {{}, {}, 1, true, {}, {{"Desk"}, true}}, none, "slow", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs in two steps: the first answer is made from the round alone, then the progress and
        // what the round left are laid over it.
        const auto now = sync::sync_now_final(sync::sync_now_first(c.round), c.progress, c.round.left);
        EXPECT_EQ(now.result, c.result);
        EXPECT_EQ(now.from, c.from);
        EXPECT_EQ(now.error, c.error);
    }
    // The comparison is on the dumped text, so the order of the keys counts too, and a missing
    // error must be written as null rather than left out.
    EXPECT_EQ(sync::sync_now_json({"error", {}, "x"}).dump(), R"({"result":"error","from":[],"error":"x"})");
    EXPECT_EQ(sync::sync_now_json({"got", {"A"}, {}}).dump(), R"({"result":"got","from":["A"],"error":null})");
}

// A device is waiting when its recent note still offers what the rounds have not taken in,
// and no live copy from it is under way or done.
TEST(SyncNow, WaitingDevicesHaveARecentNoteThatStillOffersSomething) {
    test::CardLibrary lib;
    // A fixed clock in milliseconds, handed to still_coming, so the age limits can be tested to
    // the millisecond.
    const std::int64_t now = 1'800'000'000'000;
    const std::string me(32, 'a');
    // Lacking lists a card the ledger has no row for, Held lists one whose version the ledger
    // already has, Nothing lists no items, and More lists none but counts further ones.
    enum class Offers { Lacking, Held, Nothing, More };
    struct Peer {
        const char* what;
        std::int64_t note_age;  // < 0: no note
        Offers offers;
        bool handled;  // the rounds read its note in full
        bool copied;
        bool removed;
        bool waiting;
    };
    // The limit is three days, 259'200'000 ms, and it is exclusive: a note one millisecond younger
    // counts, one of exactly that age doesn't. Each row that isn't waiting after those two has a
    // single reason for it, so a failure points at one rule.
    const Peer peers[] = {
        {"a card not here, under three days", 259'199'999, Offers::Lacking, false, false, false, true},
        {"three days exactly", 259'200'000, Offers::Lacking, false, false, false, false},
        {"copied over the live link", 1'000, Offers::Lacking, false, true, false, false},
        {"no note", -1, Offers::Lacking, false, false, false, false},
        {"removed", 1'000, Offers::Lacking, false, false, true, false},
        {"its version is here", 1'000, Offers::Held, false, false, false, false},
        {"a note listing nothing", 1'000, Offers::Nothing, false, false, false, false},
        {"more than it lists", 1'000, Offers::More, false, false, false, true},
        {"read in full", 1'000, Offers::Lacking, true, false, false, false},
    };
    // This device is in the roster as well but never goes into the expected list, so still_coming
    // must not report it.
    std::vector<sync::Member> roster{{me, std::string(64, '0'), {}, "Me", 1, false, {}}};
    std::vector<std::pair<std::string, std::string>> expect;
    // Gives each peer its own id, 32 times 'b', then 'c' and so on, which keeps them apart from
    // this device's 'a'.
    char tag = 'b';
    for (const auto& p : peers) {
        const std::string device(32, tag++);
        const std::string name = p.what;
        roster.push_back({device, std::string(64, '0'), {}, name, 1, p.removed, {}});
        if (p.note_age >= 0) {
            sync::Seen s;
            // The handled mark below stores this same number; change one and the "read in full"
            // peer would no longer match its note.
            s.seq = 5;
            s.note.device = device;
            s.note.at = now - p.note_age;
            // Nothing is put in pending for this peer, so the count alone must make it waiting.
            if (p.offers == Offers::More) s.note.more = 3;
            if (p.offers == Offers::Lacking || p.offers == Offers::Held) s.note.pending.push_back({"card", "c-" + device, 2});
            if (p.offers == Offers::Held) {
                // The ledger row has the kind, id and version 2 that the note lists, so the note
                // offers nothing new.
                sync::Entry held;
                held.kind = "card";
                held.id = "c-" + device;
                held.ver = 2;
                held.hash = std::string(64, '1');
                held.device = device;
                sync::ledger_put_made(lib.db, {held});
            }
            sync::sync_state_set(lib.db, "note:" + device, sync::seen_text(s));
        }
        // The key joins the device and "folder" with a tab, and the value is the sequence number
        // of the note that was read. Being equal to the stored note's 5, it takes the device off
        // the waiting list although the card it lists isn't here.
        if (p.handled) sync::sync_state_set(lib.db, "handled:" + device + "\tfolder", "5");
        if (p.copied) sync::sync_state_set(lib.db, "copied:" + device, "1");
        if (p.waiting) expect.emplace_back(device, name);
    }
    sync::roster_replace(lib.v.vault, lib.db, roster);
    // No live copies or pictures are passed in, so the answer rests on the stored notes, marks,
    // ledger and roster, and copying must be empty.
    const auto progress = sync::still_coming(lib.v.vault, lib.db, me, now);
    EXPECT_TRUE(progress.copying.empty());
    EXPECT_EQ(progress.waiting, expect);
    EXPECT_EQ(sync::progress_json({}).dump(), R"({"copying":[],"waiting":[]})");
}

TEST(SyncNow, ALiveCopyCountsPerKindAndKeepsItsDeviceOutOfWaiting) {
    test::CardLibrary lib;
    const std::int64_t now = 1'800'000'000'000;
    const std::string me(32, 'a');
    const std::string peer(32, 'b');
    sync::roster_replace(lib.v.vault, lib.db,
                         {{me, std::string(64, '0'), {}, "Me", 1, false, {}}, {peer, std::string(64, '0'), {}, "Laptop", 1, false, {}}});
    sync::Seen s;
    s.seq = 1;
    s.note.device = peer;
    s.note.at = now - 1'000;
    s.note.more = 1;  // it would be waiting but for the copy
    sync::sync_state_set(lib.db, "note:" + peer, sync::seen_text(s));

    sync::LivePending live;
    // These are the items still to come, while the totals handed to manifest count everything the
    // peer has. What is done is the difference: 98 - 56 = 42 cards and 10 - 7 = 3 vodes, so 45 of
    // 108 overall.
    std::set<sync::LivePending::Item> wanted;
    for (int i = 0; i < 56; ++i) wanted.emplace("card", "c" + std::to_string(i));
    for (int i = 0; i < 7; ++i) wanted.emplace("vode", "v" + std::to_string(i));
    live.manifest(peer, wanted, {{"vode", 10}, {"card", 98}});

    const auto progress = sync::still_coming(lib.v.vault, lib.db, me, now, &live);
    ASSERT_EQ(progress.copying.size(), 1u);
    // Cards are listed before vodes though the totals were given the other way round. The empty
    // waiting list shows that the live copy outranks the note stored above.
    EXPECT_EQ(sync::progress_json(progress).dump(),
              R"({"copying":[{"device":")" + peer +
                  R"(","name":"Laptop","total":108,"done":45,"kinds":[["card",98,42],["vode",10,3]]}],"waiting":[]})");
}

TEST(SyncNow, ALiveCopyEndsWhenEverythingCameAfterThePictureList) {
    using Outcome = sync::LivePending::Outcome;
    sync::LivePending live;
    const std::string peer(32, 'b');
    // One item is wanted, and the copy can't end until both this item and the picture list have
    // been dealt with.
    EXPECT_EQ(live.manifest(peer, {{"card", "c1"}}, {{"card", 1}}), Outcome::Changed);
    EXPECT_EQ(live.done(peer, {{"card", "c1"}}), Outcome::Changed);  // the picture list is still to come
    EXPECT_EQ(live.pictures(peer, {"p1", "p2"}), Outcome::Changed);
    // This card was never wanted, so reporting it done changes nothing and must not count towards
    // the end.
    EXPECT_EQ(live.done(peer, {{"card", "c9"}}), Outcome::Unchanged);
    // A picture the peer can't supply leaves the wanted set and the total, which falls from 2 to
    // 1. If it stayed wanted, the copy would never end.
    EXPECT_EQ(live.missing(peer, "p2"), Outcome::Changed);
    EXPECT_EQ(live.snapshot().at(peer).totals.at("picture"), 1u);
    // The last wanted picture arrives after the picture list, so this call ends the copy and the
    // peer disappears from the snapshot.
    EXPECT_EQ(live.done(peer, {{"picture", "p1"}}), Outcome::Copied);
    EXPECT_TRUE(live.snapshot().empty());
    // A peer with nothing to send is copied once its picture list came.
    EXPECT_EQ(live.manifest(peer, {}, {}), Outcome::Changed);
    // The same peer could start again after its first copy ended, and here the empty picture list
    // is itself the event that completes it.
    EXPECT_EQ(live.pictures(peer, {}), Outcome::Copied);
}

// Pictures under way, with no live copy, count as a copy from the first device with a recent
// note, which then is not waiting; with no recent note they show nowhere.
TEST(SyncNow, PicturesUnderWayAreACopyFromTheFirstRecentDevice) {
    const std::int64_t now = 1'800'000'000'000;
    const std::string me(32, 'a'), old(32, 'b'), first(32, 'c'), second(32, 'd');
    struct Case {
        const char* what;
        sync::PicturesComing pictures;
        std::vector<std::string> recent;  // devices with a note an hour old; `old`'s is four days old
        std::string copying;              // "" for none
    };
    // Each pair holds the total and then the number done, as the JSON below shows: 20 and 5.
    const Case cases[] = {
        {"pictures and two recent devices", std::pair<std::uint64_t, std::uint64_t>{20, 5}, {first, second}, first},
        {"pictures but no recent note", std::pair<std::uint64_t, std::uint64_t>{20, 5}, {}, ""},
        {"no pictures waited for", std::nullopt, {first, second}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::CardLibrary lib;
        std::vector<sync::Member> roster{{me, std::string(64, '0'), {}, "Me", 1, false, {}}};
        for (const auto& d : {old, first, second}) roster.push_back({d, std::string(64, '0'), {}, "name-" + d.substr(0, 1), 1, false, {}});
        sync::roster_replace(lib.v.vault, lib.db, roster);
        // Stores a note of the given age that offers one item beyond its list, so a recent device
        // is waiting unless it is shown as copying.
        auto note = [&](const std::string& device, std::int64_t age) {
            sync::Seen s;
            s.seq = 1;
            s.note.device = device;
            s.note.at = now - age;
            s.note.more = 1;  // something still to take in
            sync::sync_state_set(lib.db, "note:" + device, sync::seen_text(s));
        };
        // Four days is past the three-day limit, so this device is neither waiting nor chosen for
        // the pictures, even though it stands before the others in the roster.
        note(old, 4 * 86'400'000);
        for (const auto& d : c.recent) note(d, 3'600'000);

        // The null live pointer means there are no live copies, which is the case in which
        // pictures are credited to a device.
        const auto progress = sync::still_coming(lib.v.vault, lib.db, me, now, nullptr, c.pictures);
        std::vector<std::pair<std::string, std::string>> waiting;
        // Expects every recent device except the one copying. When copying is "" no id matches it,
        // so both recent devices stay in the list.
        for (const auto& d : c.recent)
            if (d != c.copying) waiting.emplace_back(d, "name-" + d.substr(0, 1));
        EXPECT_EQ(progress.waiting, waiting);
        if (c.copying.empty()) {
            EXPECT_TRUE(progress.copying.empty());
            // Skips the comparison below, which needs a copying entry.
            continue;
        }
        // The name can be written out as name-c because the one case that gets here copies from
        // first, whose id is all 'c'.
        EXPECT_EQ(sync::progress_json(progress)["copying"].dump(),
                  R"([{"device":")" + c.copying + R"(","name":"name-c","total":20,"done":5,"kinds":[["picture",20,5]]}])");
    }
}

// What sync wrote here reaches the page once, in the order given; nothing for no items, and a
// page that is gone fails nobody.
TEST(SyncNow, ChangedHereTellsThePageOfWhatSyncWrote) {
    // Keeps each event with its payload as text, so the test can check how many were sent and in
    // what order their items stand.
    struct AppliedSink : ipc::EventSink {
        std::vector<std::pair<std::string, std::string>> events;
        bool gone = false;
        void emit(const std::string& event, const ipc::EventPayload& payload) override {
            // Throws as a closed window might, before anything is recorded.
            if (gone) throw std::runtime_error("no window");
            events.emplace_back(event, payload.dump());
        }
        // Drops the target and records the event like any other, so the test doesn't depend on
        // which of the two calls is used.
        void emit_to(const std::string&, const std::string& event, const ipc::EventPayload& payload) override { emit(event, payload); }
    } sink;
    test::CardLibrary lib;
    sync::LiveChannels channels;
    // An empty list must send no event at all, not one with an empty array.
    sync::changed_here(channels, lib.db, {}, &sink);
    EXPECT_TRUE(sink.events.empty());
    // The items are deliberately unsorted, c2 before c1 and card before art, so sorting them on
    // the way would show in the payload.
    sync::changed_here(channels, lib.db, {{"card", "c2"}, {"art", "c1"}}, &sink);
    // Stops the test here if nothing was sent, since the next lines index the first event.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "sync://applied");
    EXPECT_EQ(sink.events[0].second, R"([["card","c2"],["art","c1"]])");
    // From here emit throws, and changed_here has to contain that exception, because its caller
    // must not fail for want of a page.
    sink.gone = true;
    EXPECT_NO_THROW(sync::changed_here(channels, lib.db, {{"card", "c3"}}, &sink));
}
