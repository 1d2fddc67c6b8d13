// The merge decision for one item, run on both devices of each pair (and with the two device
// ids swapped), so that every case shows what each side ends with: the same version in the
// library under the same ledger row, which knows the other side, and one conflict listed under
// one id.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/apply/merge.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/entry.hpp"

using namespace ovik;
using sync::Entry;
using nlohmann::json;

namespace {

Entry first_version(const std::string& kind, const std::string& id, const json& body, const std::string& device) {
    return sync::entry_first(kind, id, sync::sync_item_body_key(kind, body), 1000, device, std::nullopt);
}

Entry next_version(const Entry& prev, const json& body, const std::string& device, std::int64_t at = 2000) {
    return sync::entry_next(prev, sync::sync_item_body_key(prev.kind, body), false, at, device, std::nullopt);
}

struct Side {
    Entry entry;
    json body;
};

// What a device holds after merging the other's version into its own.
Side after(const Side& mine, const Side& theirs, const sync::BaseLookup& base, sync::MergeOutcome* out = nullptr) {
    auto o = sync::merge_entry(mine.entry, mine.entry.deleted ? json(nullptr) : mine.body, theirs.entry, theirs.body, base);
    Side s = mine;
    if (o.entry) {
        s.entry = *o.entry;
        if (o.body) s.body = *o.body;
    }
    if (out) *out = o;
    return s;
}

json card(const std::string& name) { return {{"id", "c1"}, {"data", {{"name", name}}}}; }

json chat(const std::string& title, std::vector<std::string> messages) {
    json m = json::array();
    for (auto& t : messages) m.push_back({{"role", "user"}, {"content", t}});
    json c = {{"id", "v1"}, {"messages", m}};
    if (!title.empty()) c["title"] = title;
    return c;
}

struct Case {
    const char* name;
    std::string kind;
    json base;
    // Each side's change from the base: a body, or null for a deletion.
    json a, b;
    std::optional<std::string> reason;  // the conflict both sides list, if any
};

Side change(const Side& base, const json& body, const std::string& device) {
    if (body.is_null()) return {sync::entry_tombstone(base.entry, device, 2000), nullptr};
    return {next_version(base.entry, body, device), body};
}

}  // namespace

TEST(Merge, BothDevicesEndAlikeAndListOneConflict) {
    const std::vector<Case> cases = {
        {"edit and edit", "card", card("Ann"), card("Bea"), card("Cid"), "edit"},
        {"edit and delete", "card", card("Ann"), card("Bea"), nullptr, "deleted"},
        {"delete and delete", "card", card("Ann"), nullptr, nullptr, std::nullopt},
        {"same edit on both", "card", card("Ann"), card("Bea"), card("Bea"), std::nullopt},
        {"chat extended on one side", "vode", chat("T", {"m1"}), chat("T", {"m1", "m2"}), chat("T2", {"m1"}),
         std::nullopt},
        {"chat forked", "vode", chat("T", {"m1"}), chat("T", {"m1", "m2"}), chat("T", {"m1", "m3"}), "fork"},
        {"chat same messages, both retitled", "vode", chat("T", {"m1"}), chat("A", {"m1"}), chat("B", {"m1"}), "edit"},
        {"direct chat forked", "direct", chat("", {"m1"}), chat("", {"m2"}), chat("", {"m3"}), "fork"},
    };
    for (const auto& c : cases) {
        for (const auto& [da, db] : {std::pair<std::string, std::string>{"d1", "d2"}, {"d2", "d1"}}) {
            SCOPED_TRACE(std::string(c.name) + " a=" + da);
            json base_body = c.base;
            if (c.kind == "direct") base_body["id"] = "v1";
            const Side base{first_version(c.kind, base_body.value("id", "c1"), base_body, "d0"), base_body};
            const sync::BaseLookup lookup = [&](const std::string& h) -> std::optional<json> {
                if (h == base.entry.hash) return sync::without_messages(base.body);
                return std::nullopt;
            };
            const Side a = change(base, c.a, da), b = change(base, c.b, db);
            sync::MergeOutcome oa, ob;
            const Side on_a = after(a, b, lookup, &oa), on_b = after(b, a, lookup, &ob);
            EXPECT_EQ(on_a.entry, on_b.entry);
            EXPECT_TRUE(sync::entry_covers(on_a.entry, a.entry) && sync::entry_covers(on_a.entry, b.entry));
            EXPECT_EQ(sync::content_hash(on_a.body), sync::content_hash(on_b.body));
            EXPECT_EQ(on_a.entry.deleted, on_b.entry.deleted);
            if (!c.reason) {
                EXPECT_FALSE(oa.conflict);
                EXPECT_FALSE(ob.conflict);
                continue;
            }
            ASSERT_TRUE(oa.conflict && ob.conflict);
            EXPECT_EQ(oa.conflict->reason, *c.reason);
            EXPECT_EQ(oa.conflict->id, ob.conflict->id);
            EXPECT_EQ(oa.conflict->id.size(), 32u);
            EXPECT_NE(oa.conflict->mine, ob.conflict->mine);  // the loser is one device's own
            EXPECT_EQ(oa.conflict->winner_hash, on_a.entry.hash);
            if (*c.reason == "fork") {
                ASSERT_TRUE(oa.branch && ob.branch);
                EXPECT_EQ(oa.branch->first, ob.branch->first);
                EXPECT_EQ(oa.conflict->branch, oa.branch->first.id);
            }
        }
    }
}

// Where a merge on one device set a version aside, the version kept carries the mark, and so
// does every version made from it: the set-aside version's own device, meeting either, takes it
// and lists the conflict that merge listed (same id, its own version as the loser); a device
// holding either passes the set-aside version over when it comes again; and a version made from
// the kept one elsewhere, without the mark, still stands against it by the rules.
TEST(Merge, AVersionSetAsideElsewhereReadsAsSetAside) {
    const Side base{first_version("card", "c1", card("Ann"), "d0"), card("Ann")};
    const Side kept{next_version(base.entry, card("Bea"), "d1"), card("Bea")};
    const Side aside{next_version(base.entry, card("Cid"), "d2"), card("Cid")};
    sync::MergeOutcome decided;
    const Side on_third = after(kept, aside, {}, &decided);  // where the merge met both
    ASSERT_TRUE(decided.conflict);
    ASSERT_EQ(sync::set_aside_against(on_third.entry, aside.entry), kept.entry.hash);
    const Side deletion{sync::entry_tombstone(on_third.entry, "d1", 3000), nullptr};
    for (const Side* later : {&on_third, &deletion}) {
        SCOPED_TRACE(later == &on_third ? "the version kept" : "a deletion made from it");
        auto on_loser = sync::merge_entry(aside.entry, aside.body, later->entry, later->body, {});
        ASSERT_TRUE(on_loser.entry);
        EXPECT_EQ(*on_loser.entry, later->entry);
        ASSERT_TRUE(on_loser.conflict);
        EXPECT_EQ(on_loser.conflict->id, decided.conflict->id);
        // The stored version is the live one: choosing it puts it back, whatever the library holds.
        EXPECT_EQ(on_loser.conflict->reason, "edit");
        EXPECT_TRUE(on_loser.conflict->mine);
        EXPECT_EQ(on_loser.conflict->body, aside.body);
        // Passed over where either stands, and listed as the conflict that merge listed.
        auto again = sync::merge_entry(later->entry, later->body, aside.entry, aside.body, {});
        EXPECT_FALSE(again.entry || again.branch);
        ASSERT_TRUE(again.conflict);
        EXPECT_EQ(again.conflict->id, decided.conflict->id);
        EXPECT_FALSE(again.conflict->mine);
    }
    // Made from the kept version as it was first written, a deletion knows nothing of the other:
    // the edit stands against it.
    const Side plain_deletion{sync::entry_tombstone(kept.entry, "d1", 3000), nullptr};
    auto kept_against = sync::merge_entry(aside.entry, aside.body, plain_deletion.entry, nullptr, {});
    EXPECT_TRUE(kept_against.entry && !kept_against.body);  // only the row learns of the deletion
    ASSERT_TRUE(kept_against.conflict);
    EXPECT_EQ(kept_against.conflict->reason, "deleted");
    EXPECT_FALSE(kept_against.conflict->mine);
}

TEST(Merge, FastForwardAndOursAhead) {
    const Side l{first_version("card", "c1", card("Ann"), "d1"), card("Ann")};
    const Side i{next_version(l.entry, card("Bea"), "d2"), card("Bea")};
    auto take = sync::merge_entry(l.entry, nullptr, i.entry, i.body, {});
    ASSERT_TRUE(take.entry && take.body);
    EXPECT_EQ(*take.entry, i.entry);
    EXPECT_FALSE(take.conflict);
    auto keep = sync::merge_entry(i.entry, nullptr, l.entry, l.body, {});
    EXPECT_FALSE(keep.entry || keep.body || keep.conflict || keep.branch);
    auto none = sync::merge_entry(std::nullopt, nullptr, i.entry, i.body, {});
    EXPECT_EQ(none.entry, i.entry);
}

TEST(Merge, SameContentJoinsTheRowsWithoutABody) {
    Entry l = first_version("card", "c1", card("Ann"), "d1");
    Entry i = l;
    i.ver = 3;
    i.history = {"h9"};
    auto out = sync::merge_entry(l, nullptr, i, card("Ann"), {});
    ASSERT_TRUE(out.entry);
    EXPECT_FALSE(out.body);
    EXPECT_EQ(out.entry->ver, 3);
    EXPECT_EQ(out.entry->history, std::vector<std::string>{"h9"});
    EXPECT_FALSE(sync::merge_entry(l, nullptr, l, card("Ann"), {}).entry);
}

TEST(Merge, ARestoredVersionNeverOverwritesALiveOne) {
    const Side l{first_version("card", "c1", card("Ann"), "d1"), card("Ann")};
    Entry i = next_version(l.entry, card("Old"), "d2");
    i.event = "restore:1000";
    auto out = sync::merge_entry(l.entry, l.body, i, card("Old"), {});
    EXPECT_FALSE(out.entry);
    ASSERT_TRUE(out.conflict);
    EXPECT_EQ(out.conflict->reason, "restore");
    EXPECT_FALSE(out.conflict->mine);
    // Over a local deletion it is taken.
    const Entry gone = sync::entry_tombstone(l.entry, "d1", 1500);
    Entry j = next_version(gone, card("Old"), "d2");
    j.event = "restore:1000";
    EXPECT_EQ(sync::merge_entry(gone, nullptr, j, card("Old"), {}).entry, j);
}

TEST(Merge, ChatPrefixTakesTheChangedFieldOnlyWithABase) {
    const Side base{first_version("vode", "v1", chat("T", {"m1", "m2"}), "d0"), chat("T", {"m1", "m2"})};
    const Side f{next_version(base.entry, chat("T", {"m1", "m2", "m3"}), "d1"), chat("T", {"m1", "m2", "m3"})};
    const Side s{next_version(base.entry, chat("New", {"m1", "m2"}), "d2"), chat("New", {"m1", "m2"})};
    const sync::BaseLookup with = [&](const std::string& h) -> std::optional<json> {
        if (h == base.entry.hash) return sync::without_messages(base.body);
        return std::nullopt;
    };
    auto out = sync::merge_entry(f.entry, f.body, s.entry, s.body, with);
    ASSERT_TRUE(out.body);
    EXPECT_EQ((*out.body)["title"], "New");
    EXPECT_EQ((*out.body)["messages"].size(), 3u);
    EXPECT_FALSE(out.conflict);
    EXPECT_EQ(out.entry->parent, f.entry.hash);
    EXPECT_EQ(out.entry->ver, 3);

    // Without a base the first version's title stays: on its own device only its ledger row
    // changes, to know the other version; the other device takes the first version with that
    // row; both list the edit.
    auto without = sync::merge_entry(f.entry, f.body, s.entry, s.body, {});
    ASSERT_TRUE(without.entry);
    EXPECT_FALSE(without.body);
    EXPECT_EQ(without.entry->hash, f.entry.hash);
    EXPECT_TRUE(sync::entry_covers(*without.entry, s.entry));
    EXPECT_EQ(without.entry->ver, 3);
    ASSERT_TRUE(without.conflict);
    auto other = sync::merge_entry(s.entry, s.body, f.entry, f.body, {});
    ASSERT_TRUE(other.body);
    EXPECT_EQ((*other.body)["title"], "T");
    EXPECT_EQ(*other.entry, *without.entry);
    ASSERT_TRUE(other.conflict);
    EXPECT_EQ(other.conflict->id, without.conflict->id);
    ASSERT_TRUE(without.conflict);
    EXPECT_EQ(without.conflict->reason, "edit");
}

TEST(Merge, AMergeEqualToTheFirstVersionKeepsItsContent) {
    const Side base{first_version("vode", "v1", chat("T", {"m1"}), "d0"), chat("T", {"m1"})};
    const Side f{next_version(base.entry, chat("T", {"m1", "m2"}), "d1"), chat("T", {"m1", "m2"})};
    Side s{next_version(base.entry, chat("T", {"m1"}), "d2"), chat("T", {"m1"})};
    s.entry.hash = "ff" + s.entry.hash.substr(2);  // another version with the base's content
    auto out = sync::merge_entry(s.entry, s.body, f.entry, f.body, {});
    ASSERT_TRUE(out.entry);
    EXPECT_EQ(out.entry->hash, f.entry.hash);
    EXPECT_EQ(out.entry->parent, f.entry.parent);
    EXPECT_TRUE(sync::entry_covers(*out.entry, s.entry));
}

TEST(Merge, ForkMakesABranchThatTheOtherDeviceRebuildsAsTheSameConflict) {
    const Side base{first_version("vode", "v1", chat("", {"m1"}), "d0"), chat("", {"m1"})};
    const Side f{next_version(base.entry, chat("", {"m1", "m2"}), "d1"), chat("", {"m1", "m2"})};
    const Side s{next_version(base.entry, chat("", {"m1", "m3"}), "d2"), chat("", {"m1", "m3"})};
    auto out = sync::merge_entry(f.entry, f.body, s.entry, s.body, {});
    // The first version keeps the chat; its row knows the branch's version, so that version
    // coming again is passed over, not forked a second time.
    ASSERT_TRUE(out.entry);
    EXPECT_FALSE(out.body);
    EXPECT_EQ(out.entry->hash, f.entry.hash);
    EXPECT_TRUE(sync::entry_covers(*out.entry, s.entry));
    ASSERT_TRUE(out.branch && out.conflict);
    const auto& [be, bb] = *out.branch;
    EXPECT_EQ(be.id, "v1~" + s.entry.hash.substr(0, 12));
    EXPECT_EQ(bb["title"], "New chat (synced branch)");
    EXPECT_EQ(bb["branchOf"], (json{{"vode", "v1"}, {"at", 1}}));
    EXPECT_EQ(be.hash, sync::sync_item_body_key("vode", bb));
    EXPECT_EQ(be.history, (std::vector<std::string>{s.entry.hash, f.entry.hash}));

    // A third device gets the branch without having merged: the same conflict, same id.
    auto rebuilt = sync::fork_conflict_make(be, bb, f.entry);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->id, out.conflict->id);
    EXPECT_EQ(rebuilt->body["id"], "v1");
    EXPECT_EQ(rebuilt->body["title"], "New chat");
    EXPECT_FALSE(rebuilt->body.contains("branchOf"));
    EXPECT_FALSE(rebuilt->mine);
    EXPECT_TRUE(sync::fork_conflict_make(be, bb, s.entry)->mine);

    Entry no_tilde = be;
    no_tilde.id = "v1x";
    Entry one_hash = be;
    one_hash.history.pop_back();
    Entry wrong_id = be;
    wrong_id.id = "v1~000000000000";
    for (const Entry& e : {no_tilde, one_hash, wrong_id}) EXPECT_FALSE(sync::fork_conflict_make(e, bb, f.entry)) << e.id;
}

TEST(Merge, ConflictIdsDependOnTheOrderOfTheHashes) {
    EXPECT_NE(sync::conflict_id("card", "c1", "a", "b"), sync::conflict_id("card", "c1", "b", "a"));
    EXPECT_EQ(sync::branch_id("v1", "0123456789abcdef"), "v1~0123456789ab");
    EXPECT_EQ(sync::branch_id("v1", "abc"), "v1~abc");
}

// The same text written again is a new version: a version made from the earlier one (before the
// text changed and came back) does not hold it, and the two meet as versions that parted; what
// is made from the new one holds it.
TEST(Merge, TheSameTextWrittenAgainIsANewVersion) {
    const Side base{first_version("card", "c1", card("Ann"), "d0"), card("Ann")};
    const Side x{next_version(base.entry, card("Xia"), "d1"), card("Xia")};
    const Side y{next_version(x.entry, card("Yan"), "d2"), card("Yan")};
    const Side again{next_version(y.entry, card("Xia"), "d1"), card("Xia")};  // x's text on y
    const Side z{next_version(x.entry, card("Zoe"), "d3"), card("Zoe")};      // made from x, never met y
    const Side later{next_version(again.entry, card("Uma"), "d2"), card("Uma")};
    ASSERT_EQ(again.entry.hash, x.entry.hash);
    EXPECT_EQ(sync::entry_relation(z.entry, again.entry), sync::Relation::Diverged);
    EXPECT_EQ(sync::entry_relation(again.entry, z.entry), sync::Relation::Diverged);
    EXPECT_EQ(sync::entry_relation(z.entry, x.entry), sync::Relation::OursAhead);
    EXPECT_EQ(sync::entry_relation(again.entry, later.entry), sync::Relation::TheirsAhead);
    EXPECT_EQ(sync::entry_relation(z.entry, later.entry), sync::Relation::Diverged);
    // Neither side passes the other over: the one first in the version order stays, the other is
    // listed.
    for (const auto& [mine, theirs] : {std::pair{&z, &again}, std::pair{&again, &z}}) {
        const auto out = sync::merge_entry(mine->entry, mine->body, theirs->entry, theirs->body, {});
        ASSERT_TRUE(out.conflict);
        EXPECT_EQ(out.conflict->winner_hash, again.entry.hash);
    }
}

// A version put back, chosen or typed again after a merge set its text aside is made from the
// kept version: it is a new version, never the one set aside, taken where the kept version or a
// version made from it stands, and set against a version made from the kept one elsewhere.
TEST(Merge, AVersionWrittenAgainAfterItsTextWasSetAsideIsNew) {
    const Side base{first_version("card", "c1", card("Ann"), "d0"), card("Ann")};
    const Side kept{next_version(base.entry, card("Bea"), "d1"), card("Bea")};
    const Side aside{next_version(base.entry, card("Cid"), "d2"), card("Cid")};
    const Side on_b = after(aside, kept, {});  // the kept version, with the mark
    ASSERT_EQ(on_b.entry.hash, kept.entry.hash);
    ASSERT_EQ(sync::set_aside_against(on_b.entry, aside.entry), kept.entry.hash);
    const Side put_back{next_version(on_b.entry, card("Cid"), "d2"), card("Cid")};
    ASSERT_EQ(put_back.entry.hash, aside.entry.hash);
    EXPECT_FALSE(sync::set_aside_against(on_b.entry, put_back.entry));
    EXPECT_FALSE(sync::entry_covers(on_b.entry, put_back.entry));
    const auto taken = sync::merge_entry(on_b.entry, on_b.body, put_back.entry, put_back.body, {});
    ASSERT_TRUE(taken.entry && taken.body);
    EXPECT_EQ(*taken.entry, put_back.entry);
    EXPECT_FALSE(taken.conflict);

    // Made from the kept version elsewhere (it carries the mark): the put-back parts from it.
    const Side edited{next_version(on_b.entry, card("Dan"), "d3"), card("Dan")};
    EXPECT_EQ(sync::set_aside_against(edited.entry, aside.entry), kept.entry.hash);
    const auto met = sync::merge_entry(edited.entry, edited.body, put_back.entry, put_back.body, {});
    ASSERT_TRUE(met.conflict);
    EXPECT_EQ(met.conflict->reason, "edit");
    // ... and the version set aside itself is still passed over there, listed under its id.
    const auto again = sync::merge_entry(edited.entry, edited.body, aside.entry, aside.body, {});
    EXPECT_FALSE(again.entry);
    ASSERT_TRUE(again.conflict);
    EXPECT_EQ(again.conflict->winner_hash, kept.entry.hash);
}

// A history keeps kHistoryMax places; its marks are kept first, so a version edited many times
// after a merge still knows what that merge set aside.
TEST(Merge, MarksOutliveALongHistory) {
    const Side base{first_version("card", "c1", card("Ann"), "d0"), card("Ann")};
    const Side kept{next_version(base.entry, card("Bea"), "d1"), card("Bea")};
    const Side aside{next_version(base.entry, card("Cid"), "d2"), card("Cid")};
    Side now = after(kept, aside, {});
    for (int i = 0; i < 40; ++i) now = {next_version(now.entry, card("Edit " + std::to_string(i)), "d1"), card("")};
    EXPECT_EQ(now.entry.history.size(), sync::kHistoryMax);
    EXPECT_EQ(sync::set_aside_against(now.entry, aside.entry), kept.entry.hash);
    const auto again = sync::merge_entry(now.entry, now.body, aside.entry, aside.body, {});
    EXPECT_FALSE(again.entry);
    ASSERT_TRUE(again.conflict);
    EXPECT_EQ(again.conflict->winner_hash, kept.entry.hash);
    // Marks take at most their share: the newest content hashes stay.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back(sync::aside_mark(std::to_string(i), std::to_string(i)));
    for (int i = 0; i < 40; ++i) many.push_back("h-older-" + std::to_string(i));
    many.insert(many.begin(), "h-newest");
    sync::history_trim(many);
    EXPECT_EQ(many.size(), sync::kHistoryMax);
    EXPECT_EQ(many.front(), "h-newest");
    EXPECT_EQ(std::count_if(many.begin(), many.end(), [](const std::string& h) { return sync::history_mark(h); }),
              static_cast<std::ptrdiff_t>(sync::kHistoryMarksMax));
    // The versions the kept marks name stay beside them, past the newer content hashes.
    std::vector<std::string> named{"h-newest"};
    for (int i = 0; i < 40; ++i) named.push_back("h-" + std::to_string(i));
    named.push_back(sync::aside_mark("h-0", "h-aside"));
    sync::history_trim(named);
    EXPECT_NE(std::find(named.begin(), named.end(), "h-0"), named.end());
    EXPECT_EQ(named.back(), sync::aside_mark("h-0", "h-aside"));
}

// Two rows of one content that differ only in their histories: both sides reach one row,
// whichever of them merges, and merging it again with either row changes nothing.
TEST(Merge, RowsOfOneContentSettleOnOneRowOnBothSides) {
    Entry one = first_version("card", "c1", card("Ann"), "d1");
    one.ver = 4;
    Entry two = one;
    one.history = {"h-one"};
    two.history = {"h-two"};
    const auto on_one = sync::merge_entry(one, nullptr, two, card("Ann"), {});
    const auto on_two = sync::merge_entry(two, nullptr, one, card("Ann"), {});
    ASSERT_TRUE(on_one.entry && on_two.entry);
    EXPECT_FALSE(on_one.body || on_two.body);
    EXPECT_EQ(*on_one.entry, *on_two.entry);
    const Entry& settled = *on_one.entry;
    EXPECT_GT(settled.ver, one.ver);  // a row past both, so the devices that hold either take it
    EXPECT_EQ(settled.history.size(), 2u);
    for (const Entry* row : {&one, &two}) {
        EXPECT_FALSE(sync::merge_entry(settled, nullptr, *row, card("Ann"), {}).entry);
        const auto taken = sync::merge_entry(*row, nullptr, settled, card("Ann"), {});
        ASSERT_TRUE(taken.entry);
        EXPECT_EQ(*taken.entry, settled);
    }
}
