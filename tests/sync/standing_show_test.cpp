// What a device shows of the versions that stand: one version kept where only one can be, the
// others listed as conflicts under ids every device computes alike, chats joined or forked into
// a branch, and a version that changed nothing since it parted no answer at all.
#include <gtest/gtest.h>

#include "sync/apply/standing_show.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/versions.hpp"

using namespace ovik;
using sync::Entry;
using sync::Version;
using nlohmann::json;

namespace {

const std::string kD1(32, '1'), kD2(32, '2'), kD0(32, '0');

json card(const std::string& name) { return {{"id", "c1"}, {"data", {{"name", name}}}}; }

json chat(const std::string& title, std::vector<std::string> messages, const std::string& kind = "vode") {
    json m = json::array();
    for (auto& t : messages) m.push_back({{"role", "user"}, {"content", t}});
    json c = {{"id", "v1"}, {"messages", m}};
    if (!title.empty() && kind == "vode") c["title"] = title;
    return c;
}

Version first(const std::string& kind, const json& body, const std::string& device) {
    const std::string id = body.value("id", "");
    return {sync::version_first(kind, id, sync::sync_item_body_key(kind, body), 1000, device, std::nullopt), body};
}

// A device's change of `base`: a body, or null for a deletion.
Version change(const Version& base, const json& body, const std::string& device) {
    if (body.is_null()) return {sync::version_tombstone(base.entry, {}, device, 2000), nullptr};
    return {sync::version_next(base.entry, {}, sync::sync_item_body_key(base.entry.kind, body), false, 2000, device, std::nullopt),
            body};
}

sync::BaseLookup bases_of(std::vector<Version> known) {
    return [known = std::move(known)](const std::string& h) -> std::optional<json> {
        for (const auto& v : known)
            if (v.entry.hash == h) return sync::without_messages(v.body);
        return std::nullopt;
    };
}

}  // namespace

TEST(StandingShow, EveryDeviceShowsOneVersionAndListsTheOtherUnderOneId) {
    struct Case {
        const char* name;
        std::string kind;
        json base, a, b;  // each side's change of the base, null for a deletion
        std::optional<std::string> reason;
        std::string shown;  // "a", "b", or "joined" (neither side's content alone), "deleted"
    };
    const std::vector<Case> cases = {
        {"edit and edit", "card", card("Ann"), card("Bea"), card("Cid"), "edit", "a"},
        {"edit and delete", "card", card("Ann"), card("Bea"), nullptr, "deleted", "a"},
        {"delete and edit", "card", card("Ann"), nullptr, card("Cid"), "deleted", "b"},
        {"delete and delete", "card", card("Ann"), nullptr, nullptr, std::nullopt, "deleted"},
        {"the same edit on both", "card", card("Ann"), card("Bea"), card("Bea"), std::nullopt, "a"},
        {"chat extended on one side, retitled on the other", "vode", chat("T", {"m1"}), chat("T", {"m1", "m2"}),
         chat("T2", {"m1"}), std::nullopt, "joined"},
        {"chat forked", "vode", chat("T", {"m1"}), chat("T", {"m1", "m2"}), chat("T", {"m1", "m3"}), "fork", "a"},
        {"chat retitled on both", "vode", chat("T", {"m1"}), chat("A", {"m1"}), chat("B", {"m1"}), "edit", "a"},
        {"direct chat forked", "direct", chat("", {"m1"}, "direct"), chat("", {"m2"}, "direct"), chat("", {"m3"}, "direct"),
         "fork", "a"},
    };
    for (const auto& c : cases) {
        const Version base = first(c.kind, c.base, kD0);
        const Version a = change(base, c.a, kD1), b = change(base, c.b, kD2);
        const auto standing = sync::versions_standing({a, b});
        const auto lookup = bases_of({base});
        // The same versions, shown on each device: only which of them is its own differs.
        const auto on1 = sync::standing_show(standing, lookup, kD1);
        const auto on2 = sync::standing_show(standing, lookup, kD2);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(on1.row, on2.row);
        if (c.shown == "deleted") {
            EXPECT_TRUE(on1.row.deleted);
        } else if (c.shown == "joined") {
            EXPECT_NE(on1.row.hash, a.entry.hash);
            EXPECT_NE(on1.row.hash, b.entry.hash);
            EXPECT_TRUE(sync::merge_row(on1.row));
            EXPECT_EQ(on1.row.hash, sync::sync_item_body_key(c.kind, on1.body));
            // Made of both: what is made from it was made after both.
            const auto after = sync::version_next(on1.row, sync::entries_of(standing), on1.row.hash, false, 3000, kD1,
                                                  std::nullopt);
            EXPECT_TRUE(sync::version_seen(after, a.entry) && sync::version_seen(after, b.entry));
        } else {
            EXPECT_EQ(on1.row, (c.shown == "a" ? a : b).entry);
        }
        if (!c.reason) {
            EXPECT_TRUE(on1.conflicts.empty());
            continue;
        }
        ASSERT_EQ(on1.conflicts.size(), 1u);
        ASSERT_EQ(on2.conflicts.size(), 1u);
        EXPECT_EQ(on1.conflicts[0].reason, *c.reason);
        EXPECT_EQ(on1.conflicts[0].id, on2.conflicts[0].id);
        EXPECT_EQ(on1.conflicts[0].id.size(), 32u);
        EXPECT_NE(on1.conflicts[0].mine, on2.conflicts[0].mine);  // the stored version is one device's own
        if (*c.reason == "fork") {
            ASSERT_EQ(on1.branches.size(), 1u);
            EXPECT_EQ(on1.branches, on2.branches);
            EXPECT_EQ(on1.conflicts[0].branch, on1.branches[0].first.id);
        }
    }
}

TEST(StandingShow, AChatJoinTakesTheChangedFieldOnlyWithABase) {
    const Version base = first("vode", chat("Old", {"m1", "m2"}), kD0);
    const Version longer = change(base, chat("Old", {"m1", "m2", "m3"}), kD1);
    const Version retitled = change(base, chat("New", {"m1", "m2"}), kD2);
    const auto standing = sync::versions_standing({longer, retitled});
    const auto joined = sync::standing_show(standing, bases_of({base}), kD1);
    EXPECT_EQ(joined.body["title"], "New");
    EXPECT_EQ(joined.body["messages"].size(), 3u);
    EXPECT_TRUE(joined.conflicts.empty());
    EXPECT_EQ(joined.bases, std::vector<std::string>{base.entry.hash});
    // Without the base the first version's title stays and the other is a conflict.
    const auto blind = sync::standing_show(standing, bases_of({}), kD1);
    EXPECT_EQ(blind.body["title"], "Old");
    EXPECT_EQ(blind.body["messages"].size(), 3u);
    ASSERT_EQ(blind.conflicts.size(), 1u);
    EXPECT_EQ(blind.conflicts[0].reason, "edit");
}

TEST(StandingShow, AJoinEqualToOneSideIsThatSidesVersion) {
    const Version base = first("vode", chat("T", {"m1"}), kD0);
    const Version longer = change(base, chat("T", {"m1", "m2"}), kD1);
    const Version same = change(base, chat("T", {"m1"}), kD2);  // a new version of the base's content
    const auto shown = sync::standing_show(sync::versions_standing({longer, same}), bases_of({base}), kD2);
    EXPECT_EQ(shown.row, longer.entry);
    EXPECT_TRUE(shown.conflicts.empty());
}

TEST(StandingShow, AForkMakesABranchNamedForTheSecondVersion) {
    const Version base = first("vode", json{{"id", "v1"}, {"messages", json::array({{{"content", "m1"}}})}}, kD0);
    json one = base.body, two = base.body;
    one["messages"].push_back({{"content", "m2"}});
    two["messages"].push_back({{"content", "m3"}});
    const Version a = change(base, one, kD1), b = change(base, two, kD2);
    const auto shown = sync::standing_show(sync::versions_standing({a, b}), bases_of({base}), kD1);
    ASSERT_EQ(shown.branches.size(), 1u);
    const auto& [branch, body] = shown.branches[0];
    const Version& second = sync::version_before(a.entry, b.entry) ? b : a;
    EXPECT_EQ(branch.id, "v1~" + second.entry.hash.substr(0, 12));
    EXPECT_EQ(body["title"], "New chat (synced branch)");  // an untitled chat
    EXPECT_EQ(body["branchOf"], (json{{"vode", "v1"}, {"at", 1}}));
    EXPECT_EQ(branch.parent, second.entry.hash);
    EXPECT_EQ(branch.hash, sync::sync_item_body_key("vode", body));
}

// Two devices each made the chat's version S (one content), and each parted a branch off its own
// S against another version of the chat: the branch's two versions order alike on both, though
// one device's row of the first names the one device and the other's the other.
TEST(StandingShow, ABranchOrdersAlikeWhicheverDevicePartedItOff) {
    const std::string s_hash(64, 'b');
    const auto forked = [&](const std::string& content, const std::string& from, const std::string& device) {
        Entry e;
        e.kind = "vode";
        e.id = sync::branch_id("v1", s_hash);
        e.ver = 1;
        e.hash = content;
        e.parent = s_hash;
        e.history = {s_hash, from};
        e.at = device == kD1 ? 1000 : 2000;
        e.device = device;
        return Version{e, json::object()};
    };
    const std::string first_content(64, 'a'), second_content(64, '3');
    const auto here = sync::versions_standing({forked(first_content, std::string(64, 'd'), kD1),
                                               forked(second_content, std::string(64, '7'), kD2)});
    const auto there = sync::versions_standing({forked(first_content, std::string(64, 'd'), kD2),
                                                forked(second_content, std::string(64, '7'), kD2)});
    ASSERT_EQ(here.size(), 2u);
    ASSERT_EQ(there.size(), 2u);
    EXPECT_EQ(here[0].entry.hash, there[0].entry.hash);
}

// Each of three versions stands quietly beside another or repeats one's content: X changed from
// V, which Y wrote again after W; Z wrote W's content again, which Y changed; X and Z are one
// content made apart. The content X brought is the answer, with its body.
TEST(StandingShow, VersionsThatEachStandQuietlyBesideAnotherStillShowOne) {
    const std::string kD3(32, '3'), kD4(32, '4');
    const Version b = first("card", card("B"), kD1);
    const Version v = change(b, card("P"), kD3);
    const Version x = change(v, card("F"), kD3);
    const Version w = change(v, card("F"), kD4);
    const Version y = change(w, card("P"), kD4);
    const Version z = change(w, card("F"), kD1);
    const auto standing = sync::versions_standing({x, y, z});
    ASSERT_EQ(standing.size(), 3u);
    const auto shown = sync::standing_show(standing, bases_of({}), kD1);
    EXPECT_FALSE(shown.row.deleted);
    EXPECT_EQ(shown.row.hash, x.entry.hash);
    EXPECT_EQ(shown.body, card("F"));
    EXPECT_TRUE(shown.conflicts.empty());
}

TEST(StandingShow, ConflictIdsDependOnTheOrderOfTheHashes) {
    EXPECT_NE(sync::conflict_id("card", "c1", "h1", "h2"), sync::conflict_id("card", "c1", "h2", "h1"));
}

// A choice on one device and an edit on another made from the version it kept: the edit is the
// answer everywhere, with nothing to choose.
TEST(StandingShow, AnEditFromTheVersionAChoiceKeptIsTheAnswer) {
    const Version base = first("card", card("Ann"), kD0);
    const Version a1 = change(base, card("A1"), kD1), b1 = change(base, card("B1"), kD2);
    const Version chose{sync::version_next(a1.entry, {b1.entry}, b1.entry.hash, false, 3000, kD1, std::nullopt), card("B1")};
    const Version b2 = change(b1, card("B2"), kD2);
    const auto shown = sync::standing_show(sync::versions_standing({chose, b2}), bases_of({}), kD1);
    EXPECT_EQ(shown.row, b2.entry);
    EXPECT_TRUE(shown.conflicts.empty());
}
