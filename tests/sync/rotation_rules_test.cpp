// The rotation's decisions on opened records: the winner rule, the designated issuer, where a
// device's sealed key lies, who is still to serve, completion and the stale rule.
#include <gtest/gtest.h>

#include "sync/rotation/rotation_rules.hpp"

using namespace ovik;
using sync::DeviceSet;
using sync::RecordRead;
using Json = nlohmann::json;

namespace {

// A rekey as read from its sender: the devices it removes, the hash of the new key, and grants,
// which map a device to the key sealed for it.
RecordRead rekey(const std::string& from, std::vector<std::string> removed, const std::string& hash, Json grants = Json::object()) {
    return {from, Json{{"removed", removed}, {"hash", hash}, {"grants", std::move(grants)}}};
}
// The sealed text carries the sender's name, so a test can see whose regrant was chosen.
RecordRead regrant(const std::string& from, const std::string& to, const std::string& hash) {
    return {from, Json{{"to", to}, {"hash", hash}, {"sealed", "S-" + from}}};
}
// Only the id and the removed flag matter to these rules; the other fields are filled with
// constants.
sync::Member member(const std::string& id, bool removed = false) {
    return sync::Member{id, std::string(64, 'a'), std::nullopt, id, 1, removed, std::nullopt};
}

}  // namespace

// A candidate must name every device in the union of all removals, and its sender must not be in
// that union. Among the candidates the smallest hash wins. With removals x and y, "aa" and "bb"
// each cover one device, so "cc" wins although it is the largest.
TEST(RotationRules, TheWinnerCoversEveryRemovalWithTheSmallestHash) {
    struct Case {
        const char* what;
        std::vector<RecordRead> rekeys;
        std::optional<std::string> winner_hash;
    };
    const Case cases[] = {
        {"two removers of one device", {rekey("a", {"x"}, "bb"), rekey("b", {"x"}, "aa")}, "aa"},
        {"removers of different devices", {rekey("a", {"x"}, "aa"), rekey("b", {"y"}, "bb")}, std::nullopt},
        {"a combined one covers both", {rekey("a", {"x"}, "aa"), rekey("b", {"y"}, "bb"), rekey("c", {"x", "y"}, "cc")}, "cc"},
        {"a sender left out is no candidate", {rekey("x", {"x"}, ""), rekey("b", {"x"}, "ff")}, "ff"},
        {"only an off record", {rekey("x", {"x"}, "")}, std::nullopt},
        {"a missing hash sorts first", {rekey("a", {"x"}, "aa"), {"b", Json{{"removed", {"x"}}}}}, ""},
    };
    for (const auto& c : cases) {
        const auto removed = sync::rekey_removed_union(c.rekeys);
        const auto winner = sync::rekey_winner(c.rekeys, removed);
        // body_text gives an empty string for an absent hash, so a winner without a hash shows as
        // "" and stays distinct from no winner at all.
        EXPECT_EQ(winner ? std::optional(sync::body_text(winner->body, "hash")) : std::nullopt, c.winner_hash) << c.what;
    }
    // Equal hashes: the first in reading order stays.
    const std::vector<RecordRead> tie{rekey("b", {"x"}, "aa"), rekey("a", {"x"}, "aa")};
    EXPECT_EQ(sync::rekey_winner(tie, {"x"})->from, "b");
    // The 3 in the list is not a string and is passed over; the rest of that record still counts.
    EXPECT_EQ(sync::rekey_removed_union({rekey("a", {"y"}, ""), {"b", Json{{"removed", {"x", 3}}}}}), (DeviceSet{"x", "y"}));
}

TEST(RotationRules, TheDesignatedIssuerIsTheSmallestRemainingMember) {
    const std::vector<sync::Member> roster{member("d"), member("a", true), member("c"), member("b")};
    // A member drops out either by its own removed flag, as a does, or by the set passed in, as b
    // does. Of c and d the smaller id is c, although d comes first in the roster.
    EXPECT_EQ(sync::rotation_designated(roster, {"b"}), "c");
    EXPECT_EQ(sync::rotation_designated(roster, {"b", "c", "d"}), std::nullopt);
}

TEST(RotationRules, TheSealedKeyComesFromAGrantElseARegrant) {
    const std::vector<RecordRead> rekeys{
        rekey("x", {"x"}, "h", Json{{"me", "from-removed"}}),
        rekey("a", {"x"}, "other", Json{{"me", "other-key"}}),
        rekey("b", {"x"}, "h", Json{{"c", "for-c"}}),
        {"c", Json{{"removed", {"x"}}, {"hash", "h"}, {"grants", {{"me", "copied"}}}, {"issuer", "a"}}},
    };
    const std::vector<RecordRead> regrants{regrant("x", "me", "h"), regrant("b", "me", "h")};
    // x is skipped as a removed sender, a's rekey has another hash, and b's holds no grant for
    // "me". That leaves the copy sent by c, whose issuer field names a.
    const auto found = sync::rotation_sealed_for(rekeys, regrants, {"x"}, "h", "me");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->issuer, "a");  // a copy names its first sender
    EXPECT_EQ(found->sealed, "copied");
    // With b's rekey alone there is no grant for "me", so the regrants are searched. The one from
    // x comes first but its sender is removed, so b's is taken.
    const auto regranted = sync::rotation_sealed_for({rekeys[2]}, regrants, {"x"}, "h", "me");
    ASSERT_TRUE(regranted);
    EXPECT_EQ(regranted->issuer, "b");
    EXPECT_EQ(regranted->sealed, "S-b");
    EXPECT_FALSE(sync::rotation_sealed_for({rekeys[2]}, {}, {"x"}, "h", "me"));
}

TEST(RotationRules, ALateMemberIsServedAndTheCoveredAreNot) {
    // The second rekey has the hash "g", so its grant to c does not count towards "h".
    const std::vector<RecordRead> rekeys{rekey("a", {"x"}, "h", Json{{"a", "1"}, {"b", "2"}}), rekey("b", {"x"}, "g", Json{{"c", "3"}})};
    const std::vector<RecordRead> regrants{regrant("a", "d", "h")};
    const auto covered = sync::rotation_covered(rekeys, regrants, "h");
    EXPECT_EQ(covered, (DeviceSet{"a", "b", "d"}));
    const std::vector<sync::Member> roster{member("a"), member("b"), member("c"), member("d"), member("e", true), member("x")};
    std::vector<std::string> served;
    // Of the roster, e is flagged as removed, x is in the removed set, and a, b and d are covered.
    // Only c still needs the key.
    for (const auto& m : sync::rotation_to_serve(roster, {"x"}, covered)) served.push_back(m.device);
    EXPECT_EQ(served, (std::vector<std::string>{"c"}));
}

TEST(RotationRules, CompletionWaitsForTheAcksEachDeviceNeeds) {
    const std::vector<sync::Member> roster{member("a"), member("b"), member("c"), member("x", true)};
    struct Case {
        const char* what;
        bool issuer;
        bool others_rekey;
        DeviceSet acked;
        DeviceSet regrants;
        bool complete;
    };
    // The issuer needs an ack from every remaining member, here a, b and c but not the removed x.
    // Another device first waits until the issuer's rekey is gone, and then only for acks from the
    // devices it sent regrants to.
    const Case cases[] = {
        {"issuer missing an ack", true, false, {"a", "b"}, {}, false},
        {"issuer with every ack", true, false, {"a", "b", "c"}, {}, true},
        {"other device while the issuer's rekey is there", false, true, {"a", "b", "c"}, {}, false},
        {"other device without regrants", false, false, {"b"}, {}, true},
        {"other device waiting for its regrant's ack", false, false, {"b"}, {"c"}, false},
        {"other device with its regrant acked", false, false, {"b", "c"}, {"c"}, true},
    };
    for (const auto& c : cases) {
        sync::FinishInput in{{}, c.acked, c.issuer, c.others_rekey, roster, c.regrants};
        EXPECT_EQ(sync::rotation_complete(in), c.complete) << c.what;
    }
}

TEST(RotationRules, ADeviceIsLeftBehindOnlyWithoutAnyGrantForIt) {
    // The hash here matches none of the rekeys or regrants below. Any grant or regrant naming the
    // device is enough to keep it, whatever the hash; being left behind takes a retired record and
    // no grant at all.
    const std::vector<RecordRead> retired{{"a", Json{{"hash", "unknown"}}}};
    struct Case {
        const char* what;
        std::vector<RecordRead> retired, rekeys, regrants;
        bool left;
    };
    const Case cases[] = {
        {"nothing retired", {}, {}, {}, false},
        {"retired, no grant", retired, {rekey("a", {"x"}, "h", Json{{"b", "1"}})}, {}, true},
        {"retired with another hash, a rekey grants it", retired, {rekey("a", {"x"}, "h", Json{{"me", "1"}})}, {}, false},
        {"retired, a regrant to it", retired, {}, {regrant("a", "me", "h")}, false},
        {"retired, a regrant to another", retired, {}, {regrant("a", "b", "h")}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::rotation_left_behind(c.retired, c.rekeys, c.regrants, "me"), c.left) << c.what;
}
