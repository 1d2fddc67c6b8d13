// How versions of one item follow one another and which of them stand: a version made here is
// told by its device and number whatever it holds, a plain history by its content, and the
// versions that stand once two sets meet are the same in whatever order they met.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/versions.hpp"

using namespace ovik;
using sync::Entry;
using nlohmann::json;

namespace {

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');

std::string text_hash(const std::string& text) { return sync::sync_item_body_key("card", json{{"id", "k"}, {"data", {{"name", text}}}}); }

Entry first(const std::string& device, const std::string& text) {
    return sync::version_first("card", "k", text_hash(text), 1000, device, std::nullopt);
}
Entry next(const Entry& row, const std::string& device, const std::string& text, std::vector<Entry> beside = {}) {
    return sync::version_next(row, beside, text_hash(text), false, 2000, device, std::nullopt);
}
// A row as a device that keeps plain histories writes it.
Entry plain(const std::string& hash, std::optional<std::string> parent, std::vector<std::string> history, int ver,
            const std::string& device) {
    Entry e = sync::entry_first("card", "k", hash, 0, device, std::nullopt);
    e.parent = std::move(parent);
    e.history = std::move(history);
    e.ver = ver;
    return e;
}

std::vector<std::string> ids(const std::vector<sync::Version>& versions) {
    std::vector<std::string> out;
    for (const auto& v : versions) out.push_back(sync::version_id(v.entry));
    return out;
}

}  // namespace

TEST(Versions, MarksCarryADeviceItsNumberAndTheStartOfItsContent) {
    const auto mark = sync::clock_mark(kA, 0x1234, "0123456789abcdef0123");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->size(), 64u);
    EXPECT_EQ((*mark)[0], 'v');
    const auto read = sync::clock_mark_read(*mark);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, kA);
    EXPECT_EQ(read->second, (sync::Dot{0x1234, "0123456789abcde"}));
    EXPECT_TRUE(sync::history_mark(*mark));
    EXPECT_TRUE(sync::history_mark(sync::merge_mark(text_hash("x"))));
    EXPECT_FALSE(sync::history_mark(text_hash("x")));  // a content hash is no mark
    // A device id of another length, or a number below 1, is told by content alone.
    EXPECT_FALSE(sync::clock_mark("short", 3, "h"));
    EXPECT_FALSE(sync::clock_mark(kA, 0, "h"));
    const auto e = first(kA, "base");
    EXPECT_TRUE(sync::own_dot(e));
    EXPECT_FALSE(sync::own_dot(plain("h1", {}, {}, 1, kA)));
}

TEST(Versions, WhatWasSeenByClockAndByPlainHistory) {
    const Entry base = first(kA, "base");
    const Entry x = next(base, kB, "x");
    const Entry again = next(x, kB, "base");  // base's text written again: a new version
    const Entry y = next(base, kA, "y");      // made apart from x
    struct Case {
        const char* name;
        Entry later, earlier;
        bool seen;
    };
    const Case cases[] = {
        {"made from it", x, base, true},
        {"not the other way", base, x, false},
        {"the same text written again is made after both", again, x, true},
        {"the earlier version of that text does not hold the later", base, again, false},
        {"versions made apart", x, y, false},
        {"and the other way", y, x, false},
        // Plain histories: by content, each naming the other ordered by number, device, hash.
        {"plain: parent", plain("h2", "h1", {"h1"}, 2, kB), plain("h1", {}, {}, 1, kA), true},
        {"plain: apart", plain("h2", "h1", {"h1"}, 2, kB), plain("h3", "h1", {"h1"}, 2, kA), false},
        {"plain: each names the other, the higher number", plain("h1", "h2", {}, 3, kA), plain("h2", "h1", {}, 2, kA), true},
        {"plain: the lower number", plain("h2", "h1", {}, 2, kA), plain("h1", "h2", {}, 3, kA), false},
        {"plain: then the device", plain("h1", "h2", {}, 3, kB), plain("h2", "h1", {}, 3, kA), true},
        // A plain row made from one of ours names it by content; one of ours holds a plain row of
        // its own content; a plain copy of one of ours never replaces it.
        {"plain from ours", plain("h9", x.hash, {x.hash}, 3, kC), x, true},
        {"ours over a plain row of its content", x, plain(x.hash, {}, {}, 5, kC), true},
        {"a plain copy of ours", plain(x.hash, base.hash, x.history, x.ver, x.device), x, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::version_seen(c.later, c.earlier), c.seen) << c.name;
}

TEST(Versions, TheNextVersionIsPastEverythingItWasMadeFromAndNamesThemAll) {
    const Entry base = first(kA, "base");
    const Entry x = next(base, kB, "x");
    const Entry y = next(base, kC, "y");
    const Entry z = next(x, kA, "z", {y});
    EXPECT_EQ(z.ver, 3);
    EXPECT_EQ(z.parent, x.hash);
    EXPECT_TRUE(sync::version_seen(z, x) && sync::version_seen(z, y) && sync::version_seen(z, base));
    // A device that reads histories as plain hashes finds both versions it was made from.
    EXPECT_NE(std::find(z.history.begin(), z.history.end(), x.hash), z.history.end());
    EXPECT_NE(std::find(z.history.begin(), z.history.end(), y.hash), z.history.end());
    const auto clock = sync::clock_of(z);
    EXPECT_EQ(clock.at(kA).ver, 3);
    EXPECT_EQ(clock.at(kB).ver, 2);
    EXPECT_EQ(clock.at(kC).ver, 2);
    // The same deletion of the same version is one content, wherever it is made.
    EXPECT_EQ(sync::version_tombstone(x, {}, kA, 5).hash, sync::version_tombstone(x, {}, kC, 7).hash);
}

// One device's own saves over a long life, texts coming back again and again: each version is
// made after the one before, the history never grows past its room, and the marks stay.
TEST(Versions, ALongLifeOfRepeatedTextsFollowsOnAlways) {
    Entry row = first(kA, "base");
    for (int i = 1; i <= 60; ++i) {
        const std::string text = i % 2 ? "text " + std::to_string((i / 2) % 20) : "base";
        const Entry n = next(row, kA, text);
        ASSERT_TRUE(sync::version_seen(n, row)) << i;
        ASSERT_FALSE(sync::version_seen(row, n)) << i;
        ASSERT_LE(n.history.size(), sync::kHistoryMax);
        ASSERT_TRUE(sync::own_dot(n));
        row = n;
    }
    EXPECT_EQ(row.ver, 61);
}

TEST(Versions, WhatStandsIsTheSameInEveryOrderOfArrival) {
    const Entry base = first(kA, "base");
    const Entry x = next(base, kB, "x");
    const Entry y = next(base, kC, "y");
    const Entry x2 = next(x, kB, "x2");
    const Entry same = next(base, kA, "x");  // x's text, made apart: another version
    std::vector<sync::Version> all;
    for (const auto* e : {&base, &x, &y, &x2, &same}) all.push_back({*e, nullptr});
    std::vector<std::size_t> order{0, 1, 2, 3, 4};
    std::optional<std::vector<std::string>> first_seen;
    do {
        std::vector<sync::Version> here;
        for (auto i : order) here = sync::standing_absorb(here, {all[i]});
        const auto got = ids(here);
        if (!first_seen) first_seen = got;
        ASSERT_EQ(got, *first_seen);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(first_seen->size(), 3u);  // x2, y and the other x; base and x were made before them
    // Two versions of one content are two versions to a key, so devices holding one each swap them.
    EXPECT_NE(sync::standing_key({x}), sync::standing_key({same}));
    EXPECT_EQ(sync::standing_key({x, y}), sync::standing_key({y, x}));
}

// The version two parted ones were last both made after tells which changed the item since.
TEST(Versions, OfTwoPartedVersionsTheOneThatChangedNothingSinceIsNoAnswer) {
    const Entry base = first(kA, "base");
    const Entry a1 = next(base, kA, "a1");
    const Entry b1 = next(base, kB, "b1");
    const Entry chose = next(a1, kA, "b1", {b1});  // A's person chose B's version
    const Entry b2 = next(b1, kB, "b2");           // B went on from its own version
    EXPECT_TRUE(sync::version_unchanged_beside(chose, b2));
    EXPECT_FALSE(sync::version_unchanged_beside(b2, chose));
    // Both changed since base: no answer without the person.
    EXPECT_FALSE(sync::version_unchanged_beside(a1, b1));
    EXPECT_FALSE(sync::version_unchanged_beside(b1, a1));
    // A text written back to what an older version held is a change since the common one.
    const Entry t1 = next(base, kA, "t1");
    const Entry back = next(t1, kA, "base");
    const Entry t2 = next(t1, kB, "t2");
    EXPECT_FALSE(sync::version_unchanged_beside(back, t2));
}
