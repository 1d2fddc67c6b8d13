// The group on a real vault library: the stored group key, the sync gate, the roster and this
// device's membership.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"

using namespace ovik;
using ovik::test::CardLibrary;
using ovik::test::error_of;

namespace {

// Each test builds its own group over one card library, so nothing carries over between tests. Raw
// values planted with set() land in the settings the sync functions read, which lets a test store
// damaged or odd text under a name and see what the loaders make of it. The real identity in me
// has a true public key, while entries from member() carry a made-up one and only stand for other
// devices.
struct Group : CardLibrary {
    test::TempFolder home;
    sync::DeviceFiles files;
    // Built from files and home, so it has to stay declared after both: members are initialised in
    // declaration order.
    sync::DeviceIdentity me = sync::device_file_load(files, home.path(), "/data/me");

    void set(const std::string& key, const std::string& value) { storage::settings_write(db, v.vault, key, value); }
    std::string own_public() { return core::hex(sync::device_public_own(files, me, v.vault)); }
    // The public key is 64 ones, so an entry made here would not match a device that checks its
    // own key against the roster.
    sync::Member member(const std::string& id, const std::string& name, bool removed = false) {
        return sync::Member{id, std::string(64, '1'), std::nullopt, name, 1000, removed, std::nullopt};
    }
};

}  // namespace

TEST(GroupKey, LoadsTrimmedHexOfEitherCaseAndNamesDamage) {
    Group g;
    // A key that was never stored is an ordinary empty result; only a stored but unusable value is
    // an error.
    EXPECT_EQ(sync::sync_key_load(g.v.vault, g.db), std::nullopt);
    const std::string hex = std::string(32, 'a') + std::string(32, '0');
    // White space at both ends and upper-case digits are accepted: 32 'A' and 32 '0' make 64
    // digits, the same 32 bytes as the lower-case text above.
    g.set("sync_epoch", "  " + std::string(32, 'A') + std::string(32, '0') + "\n");
    EXPECT_EQ(core::hex(sync::sync_key_load(g.v.vault, g.db).value()), hex);
    // 62 and 66 digits are one byte short and one byte long, and 64 'g' have the right length but
    // are not hex. None is cut, padded or read as a missing key.
    for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'g')}) {
        g.set("sync_epoch", bad);
        EXPECT_EQ(error_of([&] { sync::sync_key_load(g.v.vault, g.db); }), "the sync key is damaged") << bad;
    }
    // Saving overwrites the damaged value left by the loop and writes plain lower-case digits,
    // with no white space.
    sync::sync_key_save(g.v.vault, g.db, sync::key_from_hex(hex).value());
    EXPECT_EQ(storage::settings_read(g.db, g.v.vault, "sync_epoch"), hex);
}

TEST(GroupKey, TheGateFailsClosed) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        sync::Gate gate;
    };
    // With no settings the gate is open. The cleared marker wins over both blocking settings in
    // the third case. A preview that cannot be parsed blocks, because it cannot show that no
    // deletion is pending, and a readable one blocks only on the boolean true, not on the string
    // "true".
    const Case cases[] = {
        {{}, sync::Gate::Open},
        {{{"ovik_account", "{}"}}, sync::Gate::Blocked},
        {{{"sync_ovik_cleared", "1"}, {"ovik_account", "{}"}, {"qel_preview", "{\"ovikDeletePending\":true}"}},
         sync::Gate::Open},
        {{{"qel_preview", "not json"}}, sync::Gate::Blocked},
        {{{"qel_preview", "{}"}}, sync::Gate::Open},
        {{{"qel_preview", "{\"ovikDeletePending\":true}"}}, sync::Gate::Blocked},
        {{{"qel_preview", "{\"ovikDeletePending\":\"true\"}"}}, sync::Gate::Open},
    };
    for (const Case& c : cases) {
        // A fresh library per case keeps the settings of one case from deciding the next.
        Group g;
        for (const auto& [k, v] : c.settings) g.set(k, v);
        EXPECT_EQ(sync::sync_gate(g.v.vault, g.db), c.gate) << c.settings.size();
    }
}

TEST(GroupKey, ABlockedGateDerivesNothing) {
    Group g;
    g.set("ovik_account", "{}");
    bool scope_read = false;
    // The callback only records that it ran, which shows whether the gate was asked before the
    // vault scope was read.
    const sync::VaultScopeRead scope = [&](db::Db&) {
        scope_read = true;
        return std::optional<std::string>();
    };
    EXPECT_EQ(error_of([&] { sync::gated_group_key(g.v.vault, g.db, core::Key{}, scope); }),
              "Sync is off for this vault while ovikhub may still hold a copy of its key.");
    EXPECT_FALSE(scope_read);
    // Removing the one blocking setting is enough: the same call now reads the scope and returns
    // keys, so the refusal is not remembered.
    storage::settings_delete(g.db, "ovik_account");
    const auto keys = sync::gated_group_key(g.v.vault, g.db, core::Key{}, scope);
    EXPECT_TRUE(scope_read);
    EXPECT_EQ(keys.group.size(), 64u);
}

TEST(Roster, UnreadableValuesReadEmptyAndUpsertsReplaceByIdInIdOrder) {
    Group g;
    EXPECT_TRUE(sync::roster_load(g.v.vault, g.db).empty());
    // Valid JSON of the wrong shape: an object where a list belongs, an outbox entry with too few
    // parts, a rotation without its other fields. All read as empty instead of throwing, unlike a
    // damaged sync key.
    g.set("sync_roster", "{}");
    EXPECT_TRUE(sync::roster_load(g.v.vault, g.db).empty());
    g.set("sync_outbox", "[[\"join\"]]");
    EXPECT_TRUE(sync::outbox_load(g.v.vault, g.db).empty());
    g.set("sync_rotation", "{\"old\":1}");
    EXPECT_EQ(sync::rotation_load(g.v.vault, g.db), std::nullopt);

    // Given as c then a, followed by c and b, the entries must come back as a, b, c: the order
    // follows the ids, not the calls.
    sync::roster_upsert(g.v.vault, g.db, {g.member("c", "C"), g.member("a", "A")});
    // Name, removed and replaced_by all differ from the first c, so comparing the whole entry
    // shows that no old field survives the upsert.
    auto replaced = g.member("c", "C2", true);
    replaced.replaced_by = "a";
    sync::roster_upsert(g.v.vault, g.db, {replaced, g.member("b", "B")});
    const auto roster = sync::roster_load(g.v.vault, g.db);
    ASSERT_EQ(roster.size(), 3u);
    EXPECT_EQ(roster[0].device, "a");
    EXPECT_EQ(roster[1].device, "b");
    EXPECT_EQ(roster[2], replaced);  // the whole entry replaced

    sync::roster_replace(g.v.vault, g.db, {g.member("z", "Z"), g.member("y", "Y")});  // kept as it arrived
    EXPECT_EQ(sync::roster_load(g.v.vault, g.db)[0].device, "z");

    const sync::Kept kept{"grant:x", std::nullopt, "grant", {{"k", 1}}, 3, 4, "d", std::nullopt};
    sync::outbox_save(g.v.vault, g.db, {kept});
    EXPECT_EQ(sync::outbox_load(g.v.vault, g.db), std::vector<sync::Kept>{kept});
    sync::rotation_save(g.v.vault, g.db, {"o", {"x"}, {"me"}});
    EXPECT_EQ(sync::rotation_load(g.v.vault, g.db), (sync::Rotation{"o", {"x"}, {"me"}}));
}

TEST(Membership, AnUnlistedDeviceJoinsAndReplacesItsNamesake) {
    Group g;
    sync::group_start(g.v.vault, g.db, g.files, g.me, "Desk");
    EXPECT_TRUE(sync::device_in_group(g.v.vault, g.db, g.files, g.me));
    // A second identity over the same vault and database, made distinct by its path. It plays
    // another device that holds the group key but is not in the roster yet.
    const auto other = sync::device_file_load(g.files, g.home.path(), "/data/other");
    // Three entries share the name of the joining device, but only "1old" is neither removed nor
    // already marked, so it alone gets the new device's id in replaced_by.
    auto marked = g.member("0old", "Laptop");
    marked.replaced_by = "someone";
    sync::roster_upsert(g.v.vault, g.db, {g.member("1old", "Laptop"), marked, g.member("2gone", "Laptop", true)});

    EXPECT_FALSE(sync::device_in_group(g.v.vault, g.db, g.files, other));
    // Being unlisted is not a refusal while the key is there: the check adds the device itself, so
    // it changes the roster and does not merely read it.
    sync::membership_check(g.v.vault, g.db, g.files, other, "Laptop");
    EXPECT_TRUE(sync::device_in_group(g.v.vault, g.db, g.files, other));
    std::map<std::string, sync::Member> by_id;
    for (const auto& m : sync::roster_load(g.v.vault, g.db)) by_id[m.device] = m;
    EXPECT_EQ(by_id["1old"].replaced_by, other.id);
    EXPECT_EQ(by_id["0old"].replaced_by, "someone");    // already marked: left alone
    EXPECT_EQ(by_id["2gone"].replaced_by, std::nullopt);  // removed: left alone
    EXPECT_EQ(by_id[other.id].name, "Laptop");
    // The join time is stored as a multiple of 1000, so a value such as 1700000000123 never stands
    // in the entry.
    EXPECT_EQ(by_id[other.id].added_at % 1000, 0);
}

TEST(Membership, RefusesWithoutAKeyWhenStaleRemovedOrUnderAnotherKey) {
    Group g;
    EXPECT_EQ(error_of([&] { sync::membership_check(g.v.vault, g.db, g.files, g.me, "Desk"); }), sync::kNotInGroupText);
    sync::group_start(g.v.vault, g.db, g.files, g.me, "Desk");
    // The stale mark counts only when it equals the SHA-256 of the key now stored. Any other text,
    // such as a mark made for an earlier key, is ignored.
    g.set("sync_stale", "something else");
    EXPECT_EQ(error_of([&] { sync::membership_check(g.v.vault, g.db, g.files, g.me, "Desk"); }), "<no error>");
    const auto key = sync::sync_key_load(g.v.vault, g.db).value();
    g.set("sync_stale", core::bytes_sha256_hex(key));
    // Key and roster are untouched here, yet the mark alone puts the device outside the group.
    EXPECT_TRUE(sync::sync_stale_mark(g.v.vault, g.db));
    EXPECT_FALSE(sync::device_in_group(g.v.vault, g.db, g.files, g.me));
    EXPECT_EQ(error_of([&] { sync::membership_check(g.v.vault, g.db, g.files, g.me, "Desk"); }), sync::kNotInGroupText);
    // Lifted so that the refusals below can come only from the roster entry.
    storage::settings_delete(g.db, "sync_stale");

    auto me = sync::roster_load(g.v.vault, g.db).at(0);
    me.removed = true;
    sync::roster_upsert(g.v.vault, g.db, {me});
    EXPECT_EQ(error_of([&] { sync::membership_check(g.v.vault, g.db, g.files, g.me, "Desk"); }), sync::kRemovedSelfText);
    // The removal is undone first, leaving the foreign public key as the one difference from a
    // valid entry.
    me.removed = false;
    me.public_key = std::string(64, 'f');
    sync::roster_upsert(g.v.vault, g.db, {me});
    EXPECT_EQ(error_of([&] { sync::membership_check(g.v.vault, g.db, g.files, g.me, "Desk"); }), sync::kOtherKeyText);
}

TEST(Membership, StartingAdoptingAndClearingAGroup) {
    Group g;
    sync::sync_group_settings_clear(g.db);  // nothing there: no failure
    sync::group_start(g.v.vault, g.db, g.files, g.me, "Desk");
    const auto first = sync::sync_key_load(g.v.vault, g.db).value();
    // Starting again makes a new group: another random key, and a roster that still holds one
    // entry rather than two.
    sync::group_start(g.v.vault, g.db, g.files, g.me, "Desk");
    EXPECT_NE(sync::sync_key_load(g.v.vault, g.db).value(), first);
    const auto roster = sync::roster_load(g.v.vault, g.db);
    ASSERT_EQ(roster.size(), 1u);
    EXPECT_EQ(roster[0].public_key, g.own_public());
    EXPECT_EQ(storage::settings_read(g.db, g.v.vault, "sync_outbox"), "[]");

    // A denial left from an earlier request, planted to show that adopting a group clears it.
    sync::join_denial_receive(g.db, {"Phone", "p", 5});
    EXPECT_EQ(sync::join_denial_get(g.db), (sync::Denial{"Phone", "p", 5}));
    core::Key key{};
    key.fill(9);
    sync::group_adopt(g.v.vault, g.db, g.files, g.me, key, {g.member("x", "X")}, "Desk");
    EXPECT_EQ(sync::sync_key_load(g.v.vault, g.db), key);
    // The arrived roster names only x, so adopting has to add this device: 1 + 1 = 2.
    EXPECT_EQ(sync::roster_load(g.v.vault, g.db).size(), 2u);  // the arrived roster and this device
    EXPECT_EQ(sync::join_denial_get(g.db), std::nullopt);

    g.set("ovik_account", "{}");
    // Adopting asks the gate as well, so a blocked vault takes no group key even when one arrives.
    EXPECT_EQ(error_of([&] { sync::group_adopt(g.v.vault, g.db, g.files, g.me, key, {}, "Desk"); }), sync::kGateOffText);
    // Clearing works while the gate is blocked and needs no vault, only the database. Both the key
    // and the two-entry roster are gone afterwards.
    sync::sync_group_settings_clear(g.db);
    EXPECT_EQ(sync::sync_key_load(g.v.vault, g.db), std::nullopt);
    EXPECT_TRUE(sync::roster_load(g.v.vault, g.db).empty());
}
