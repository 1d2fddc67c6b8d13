// The direct endpoint record: its text both ways, the endpoint id check, publishing it once per
// content and transport, taking it down, keeping the newest copy of each other device's, and
// which members are fresh enough to dial.
#include <gtest/gtest.h>

#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "notes_device_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/addr_publish.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/notes_off.hpp"

using namespace ovik;

namespace {

// A fixed seed gives the same id on every run, and two seed bytes give two different ids. It has
// to be a real public key, because endpoint_id_valid refuses 64 hex digits that are not a point on
// the curve.
std::string addr_test_endpoint(std::uint8_t seed_byte) {
    core::Key seed{};
    seed.fill(seed_byte);
    return core::hex(core::ed25519_public(seed));
}

// The time is left at 0 because publishing puts in its own. Two calls with the same address
// therefore count as the same content.
sync::Addr addr_test_own(std::string lan = "192.168.1.5:50000") {
    return sync::Addr{1, addr_test_endpoint(1), std::nullopt, {std::move(lan)}, 0};
}

struct AddrPair {
    // One library and one folder for both devices: b can open what a posts, and finds it without
    // any exchange step.
    test::SharedLibrary lib;
    test::NotesDevice a{test::kDevA, lib.library, lib.secret, lib.folder.path()};
    test::NotesDevice b{test::kDevB, lib.library, lib.secret, lib.folder.path()};

    // b's view of what a posted to the group box.
    std::vector<sync::SyncRecord> posted_by_a() {
        std::vector<sync::SyncRecord> out;
        // The group box can hold other devices' records and other kinds, so only a's address
        // records are kept.
        for (auto& r : b.box.list(b.group_box()))
            if (r.device == a.me.id && r.kind == "addr") out.push_back(r);
        return out;
    }
};

}  // namespace

TEST(DirectAddr, TheRecordReadsAndWrites) {
    const std::string id = addr_test_endpoint(1);
    struct Case {
        const char* what;
        std::string text;
        std::optional<sync::Addr> reads;  // none: unreadable
        std::string error = {};           // then the reader's text
    } cases[] = {
        {"full", R"({"v":1,"endpoint":")" + id + R"(","relay":"https://r.example","addrs":["1.2.3.4:5"],"at":7})",
         sync::Addr{1, id, "https://r.example", {"1.2.3.4:5"}, 7}},
        {"defaults", R"({"endpoint":")" + id + R"(","v":1})", sync::Addr{1, id, std::nullopt, {}, 0}},
        {"null relay, unknown key", R"({"v":1,"endpoint":")" + id + R"(","relay":null,"x":[1]})", sync::Addr{1, id, std::nullopt, {}, 0}},
        {"another version reads (and is dropped later)", R"({"v":2,"endpoint":"e"})", sync::Addr{2, "e", std::nullopt, {}, 0}},
        {"no v", R"({"endpoint":"e"})", std::nullopt, "missing field `v` at line 1 column 16"},
        {"no endpoint", R"({"v":1})", std::nullopt, "missing field `endpoint` at line 1 column 7"},
        {"key twice", R"({"v":1,"v":1,"endpoint":"e"})", std::nullopt, "duplicate field `v` at line 1 column 10"},
        {"trailing text", R"({"v":1,"endpoint":"e"} x)", std::nullopt, "trailing characters at line 1 column 24"},
        {"addrs of numbers", R"({"v":1,"endpoint":"e","addrs":[1]})", std::nullopt,
         "invalid type: integer `1`, expected a string at line 1 column 32"},
        {"negative v", R"({"v":-1,"endpoint":"e"})", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {"v past 32 bits", R"({"v":4294967296,"endpoint":"e"})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {"an array", R"([1,"e"])", std::nullopt, "invalid type: sequence, expected struct Addr at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Error columns count characters from 1. In {"v":1} the missing endpoint is noticed at the
        // closing brace, the seventh character, hence column 7.
        if (!c.reads) {
            EXPECT_EQ(test::error_of([&] { sync::addr_read(c.text); }), c.error);
            continue;
        }
        // Reading checks the shape only. Version 2 and the endpoint "e" get through here and are
        // turned down later, by direct_addr_take.
        const auto a = sync::addr_read(c.text);
        EXPECT_EQ(a, *c.reads);
        EXPECT_EQ(sync::addr_read(sync::addr_write(a)), a);
    }
    // Every key is written, also an absent relay as null and a time of 0, though the reader would
    // accept the record without them.
    EXPECT_EQ(sync::addr_write(sync::Addr{1, "e", std::nullopt, {"[::1]:9"}, 0}),
              R"({"v":1,"endpoint":"e","relay":null,"addrs":["[::1]:9"],"at":0})");
    // The hash ignores the time of publishing.
    auto later = addr_test_own();
    later.at = 99;
    // If the time counted, each publish would look like a change and the record would be posted
    // again every time.
    EXPECT_EQ(sync::addr_hash(later), sync::addr_hash(addr_test_own()));
    EXPECT_NE(sync::addr_hash(addr_test_own("10.0.0.1:50000")), sync::addr_hash(addr_test_own()));
}

TEST(DirectAddr, EndpointIdsAreCurvePointsInLowerCaseHex) {
    std::string off_curve;
    // Looks for a y without a point on the curve. The first byte is the lowest, so i = 2 gives
    // "02" and 62 zeros.
    for (int i = 2; off_curve.empty() && i < 64; ++i) {
        // y = i: about half of the small y have no x on the curve.
        std::string t = core::hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}) + std::string(62, '0');
        if (!sync::endpoint_id_valid(t)) off_curve = t;
    }
    // An empty result would mean that every y from 2 to 63 was accepted, so the curve was not
    // being checked at all.
    ASSERT_FALSE(off_curve.empty());
    std::string upper = addr_test_endpoint(1);
    // toupper is undefined for negative values, hence the cast to unsigned char. An id made of
    // digits alone would stay the same, which is why the row for it compares instead of expecting
    // false.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {addr_test_endpoint(1), true},
        {addr_test_endpoint(2), true},
        {"01" + std::string(62, '0'), true},  // y = 1, x = 0: the neutral point
        {off_curve, false},
        {upper, upper == addr_test_endpoint(1)},
        {addr_test_endpoint(1).substr(2), false},
        {std::string(64, 'g'), false},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
    };
    // The last row would be a valid point if y were reduced first, since p counts as 0 and y = 0
    // lies on the curve. It is refused because it is a second spelling, and an id may have only
    // one.
    for (const auto& c : cases) EXPECT_EQ(sync::endpoint_id_valid(c.text), c.ok) << c.text;
}

TEST(DirectAddr, PublishingPostsOnlyWhatChangedOrAged) {
    AddrPair p;
    const std::int64_t now = test::kNotesNow;
    EXPECT_TRUE(sync::direct_address_publish(p.a.poster(), p.a.db, "folder", addr_test_own(), now));
    // One second later the hash is the same and the record is still young, so nothing is posted.
    EXPECT_FALSE(sync::direct_address_publish(p.a.poster(), p.a.db, "folder", addr_test_own(), now + 1000));
    ASSERT_EQ(p.posted_by_a().size(), 1u);
    const auto first = p.posted_by_a()[0].seq;

    // A new address posts again and takes the earlier record down by its seq.
    EXPECT_TRUE(sync::direct_address_publish(p.a.poster(), p.a.db, "folder", addr_test_own("10.0.0.9:50000"), now + 2000));
    // There is never a second address record left beside the new one: the list still has one
    // entry, now with a higher seq.
    const auto after = p.posted_by_a();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].seq, first);
    // What was posted is remembered per transport: the seq to take it down by, the time to judge
    // its age, and the hash to notice a change.
    const auto posted = sync::addr_posted_read(*sync::sync_state_fetch(p.a.db, "myaddr:folder"));
    EXPECT_EQ(posted.seq, after[0].seq);
    EXPECT_EQ(posted.at, now + 2000);
    EXPECT_EQ(posted.hash, sync::addr_hash(addr_test_own("10.0.0.9:50000")));
    // No posting entry may be left behind once a publish has finished.
    EXPECT_FALSE(sync::sync_state_fetch(p.a.db, "posting:folder"));

    // The same record again after 25 days, not a millisecond before.
    EXPECT_FALSE(sync::direct_address_publish(p.a.poster(), p.a.db, "folder", addr_test_own("10.0.0.9:50000"),
                                              now + 2000 + sync::kAddrRepostMs - 1));
    EXPECT_TRUE(sync::direct_address_publish(p.a.poster(), p.a.db, "folder", addr_test_own("10.0.0.9:50000"),
                                             now + 2000 + sync::kAddrRepostMs));

    // b keeps it; withdrawing takes it down once.
    ASSERT_TRUE(sync::direct_addr_take(p.b.keys, p.b.db, p.b.me.id, p.posted_by_a()[0]));
    const auto kept = sync::addr_seen_read(*sync::sync_state_fetch(p.b.db, "addr:" + p.a.me.id));
    EXPECT_EQ(kept.addr.addrs, std::vector<std::string>{"10.0.0.9:50000"});
    // The time b reads is the one given to the publish call, not the 0 in the address passed in.
    EXPECT_EQ(kept.addr.at, now + 2000 + sync::kAddrRepostMs);
    // The answer is the number of records taken down. The second call finds none remembered and
    // answers 0.
    EXPECT_EQ(sync::direct_address_withdraw(p.a.poster(), p.a.db, "folder"), 1);
    EXPECT_TRUE(p.posted_by_a().empty());
    EXPECT_EQ(sync::direct_address_withdraw(p.a.poster(), p.a.db, "folder"), 0);
}

TEST(DirectAddr, TurningSyncOffTakesTheRecordDown) {
    AddrPair p;
    ASSERT_TRUE(sync::direct_address_publish(p.a.poster(), p.a.db, "folder", addr_test_own(), test::kNotesNow));
    sync::sync_off_take_down(p.a.poster(), p.a.db, "folder");
    EXPECT_TRUE(p.posted_by_a().empty());
    // The remembered post must go as well. If it stayed, an unchanged address would count as
    // already posted after sync is turned on again, and the other devices would not get it.
    EXPECT_FALSE(sync::sync_state_fetch(p.a.db, "myaddr:folder"));
}

TEST(DirectAddr, OnlyNewerReadableRecordsReplaceTheKeptCopy) {
    AddrPair p;
    // Seals records as a would, but with a seq chosen by the test and without posting them, so
    // their order and content can be varied freely.
    const auto seal = [&](std::uint64_t seq, const std::string& body, std::string kind = "addr") {
        return sync::sync_record_seal(p.a.keys, p.a.me.id, seq, 0, kind, core::as_bytes(body));
    };
    const auto body = [](const std::string& endpoint, int v = 1) {
        return R"({"v":)" + std::to_string(v) + R"(,"endpoint":")" + endpoint + R"(","addrs":["1.1.1.1:50000"],"at":5})";
    };
    ASSERT_TRUE(sync::direct_addr_take(p.b.keys, p.b.db, p.b.me.id, seal(10, body(addr_test_endpoint(1)))));
    struct Case {
        const char* what;
        sync::SyncRecord record;
    } refused[] = {
        {"same seq", seal(10, body(addr_test_endpoint(2)))},
        {"older seq", seal(9, body(addr_test_endpoint(2)))},
        {"version 2", seal(11, body(addr_test_endpoint(2), 2))},
        {"endpoint not an id", seal(12, body("abc"))},
        {"another kind", seal(13, body(addr_test_endpoint(2)), "note")},
        {"not a record", seal(14, "{")},
    };
    // The first two rows fail by their seq, being no higher than the 10 already kept. The others
    // have higher seqs, 11 to 14, so only their content or kind can be the reason.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(sync::direct_addr_take(p.b.keys, p.b.db, p.b.me.id, c.record));
    }
    // A device never keeps a copy of its own record, even a readable one with a new seq.
    EXPECT_FALSE(sync::direct_addr_take(p.a.keys, p.a.db, p.a.me.id, seal(20, body(addr_test_endpoint(2)))));  // its own
    // Most of the refused records name endpoint 2, so one wrongly taken would show here.
    EXPECT_EQ(sync::addr_seen_read(*sync::sync_state_fetch(p.b.db, "addr:" + p.a.me.id)).addr.endpoint, addr_test_endpoint(1));
    EXPECT_TRUE(sync::direct_addr_take(p.b.keys, p.b.db, p.b.me.id, seal(15, body(addr_test_endpoint(2)))));
    EXPECT_EQ(sync::addr_seen_read(*sync::sync_state_fetch(p.b.db, "addr:" + p.a.me.id)).addr.endpoint, addr_test_endpoint(2));
}

TEST(DirectAddr, CandidatesAreFreshOtherMembers) {
    AddrPair p;
    const std::int64_t now = test::kNotesNow;
    // The id and the removed flag are what differ between the members; the other values only fill
    // the roster entry.
    const auto member = [](const std::string& id, bool removed) {
        return sync::Member{id, std::string(64, 'a'), std::nullopt, id.substr(0, 2), 1, removed, std::nullopt};
    };
    const std::string dev_d = "d4dddddddddddddddddddddddddddddd", dev_e = "d5eeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
    sync::roster_replace(p.a.vault, p.a.db,
                         {member(p.a.me.id, false), member(test::kDevB, false), member(test::kDevC, false), member(dev_d, true),
                          member(dev_e, false)});
    // Writes the kept copy straight into the state, in the form direct_addr_take leaves it, so
    // that its age can be set to the millisecond.
    const auto keep = [&](const std::string& device, std::int64_t age) {
        sync::Addr a = addr_test_own();
        a.at = now - age;
        sync::sync_state_set(p.a.db, "addr:" + device, sync::addr_seen_write({1, a}));
    };
    // Fresh, but the device's own: it must not dial itself.
    keep(p.a.me.id, 0);
    // LL makes this a 64-bit product: 29 days are 2,505,600,000 ms, more than a 32-bit int can
    // hold.
    keep(test::kDevB, 29LL * 86'400'000);
    // A copy exactly as old as the window is already too old.
    keep(test::kDevC, sync::kAddrDialWindowMs);
    // As fresh as can be, but its member is marked removed in the roster.
    keep(dev_d, 0);
    // A copy that cannot be read costs only that one member its place. It must not throw and hide
    // the others.
    sync::sync_state_set(p.a.db, "addr:" + dev_e, "{damaged");
    const auto got = sync::direct_dial_candidates(p.a.vault, p.a.db, p.a.me.id, now);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, test::kDevB);
}
