// Settings-derived items: list rows split into entries, written back, and reconciled with the
// ledger after the page saved them, and the synced-vaults entry a switch hands to the live
// sessions, beside another device's entry that arrives meanwhile; on a real vault library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "library/vaults/vault_manage.hpp"
#include "library/vaults_support.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "sync/apply/apply.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/lists.hpp"
#include "sync/ledger/settings_items.hpp"
#include "sync/state/live_channels.hpp"
#include "sync/vaults/vaults.hpp"

using namespace ovik;
using ovik::test::CardLibrary;
using sync::ItemKey;

namespace {

// A fixed time for reconciling and for the entry made by hand, so those steps don't depend on the
// clock.
constexpr std::int64_t kAt = 3'000'000;

// Keeps the order in which the rows come, and the callers compare whole vectors, so order is part
// of what they check.
std::vector<std::string> setting_item_ids(CardLibrary& lib, std::string_view kind) {
    std::vector<std::string> ids;
    for (const auto& item : sync::sync_kind_rows(lib.v.vault, lib.db, kind, std::nullopt, std::nullopt))
        ids.push_back(item.id);
    return ids;
}

// Returns the items whose ledger entry this pass changed, deletions included. An empty result
// means nothing was recorded, though the settings row itself may still have been rewritten.
std::vector<ItemKey> reconcile(CardLibrary& lib, const std::string& key) {
    return sync::settings_items_reconcile(lib.db, lib.v.vault, "dev1", key, kAt);
}

// An account with one extra vault, and what switching that vault's sync runs with.
struct VaultSwitchAccount {
    // Members are initialised in the order declared, and the later ones need the earlier: id is
    // made from a, and ctx from a, lock and pics. ctx also keeps the address of pics, so a copy of
    // this struct would still point at the original's.
    test::VaultAccount a;
    std::string id = library::vault_add(a.v.vault, a.db, a.registry, "Second", a.folder("second"))["entry"]["id"];
    sync::VaultSyncLock lock;
    sync::PicsWritten pics;
    sync::ApplyCtx ctx{a.main(), "dev1", a.db, a.v.vault, a.images, lock, &pics};
    sync::LiveChannels live;

    // before_write runs after the switch has read the setting and before it writes it back. The
    // default is empty, for switches with nothing in between.
    nlohmann::ordered_json set(bool on, const std::function<void()>& before_write = {}) {
        return sync::sync_vault_switch(ctx, a.registry, live, id, on, before_write);
    }
};

}  // namespace

TEST(SettingsItems, ListShapesGiveTheirEntries) {
    struct Case {
        const char* key;
        const char* text;
        std::vector<std::string> ids;
    };
    // Each row shape names its entries its own way: by id, by the string itself, by map key, by
    // name or by vault_uuid, sometimes in a list nested under a member. In the personas case a
    // repeated id counts once, and an empty id, a missing id and a bare string are dropped,
    // leaving p1 of five. An empty string in active_worldbooks does count, while the number 5 does
    // not.
    const Case cases[] = {
        {"personas", R"([{"id":"p1","n":1},{"id":"p1","n":2},{"id":""},{"x":1},"s"])", {"personas:p1"}},
        {"active_worldbooks", R"(["", "w1", 5])", {"active_worldbooks:", "active_worldbooks:w1"}},
        {"shared_global_vars", R"({"b":2,"a":1})", {"shared_global_vars:a", "shared_global_vars:b"}},
        {"forge_personas", R"({"other":[]})", {}},
        {"forge_personas", R"({"personas":[{"id":"f1"}]})", {"forge_personas:f1"}},
        {"ui_theme_presets", R"([{"name":"Dusk"},{"id":"x"}])", {"ui_theme_presets:Dusk"}},
        {"sync_vaults", R"([{"vault_uuid":"u1","name":"Work"}])", {"sync_vaults:u1"}},
        {"bundles", "not json", {}},
    };
    for (const auto& c : cases) {
        // A new library for each case keeps its ledger empty. Entries left by one case would
        // otherwise be recorded as deleted by a later case with the same key, as with the two
        // forge_personas rows.
        CardLibrary lib;
        storage::settings_write(lib.db, lib.v.vault, c.key, c.text);
        EXPECT_EQ(setting_item_ids(lib, "entry"), c.ids) << c.key << " " << c.text;
        // With nothing in the ledger yet, each entry is new, so the number of changes equals the
        // number of ids.
        const auto changed = reconcile(lib, c.key);
        EXPECT_EQ(changed.size(), c.ids.size()) << c.key;
    }
    CardLibrary lib;
    storage::settings_write(lib.db, lib.v.vault, "shared_global_vars", R"({"b":2,"a":1})");
    const auto items = sync::sync_kind_rows(lib.v.vault, lib.db, "entry", std::string("shared_global_vars:a"), std::nullopt);
    ASSERT_EQ(items.size(), 1u);
    // A map has no object per entry, so the body wraps the pair as key and value. This is the form
    // a patch takes back apart when it writes the row.
    EXPECT_EQ(std::get<sync::InlineBody>(items[0].source).body, nlohmann::json::parse(R"({"key":"a","value":1})"));
}

TEST(SettingsItems, RosterMembersAreDeviceItemsWithTheirRecordAsBody) {
    CardLibrary lib;
    const sync::Member a{"da", std::string(64, '1'), std::nullopt, "Desk", 1000, false, std::nullopt};
    const sync::Member b{"db", std::string(64, '2'), "ep", "Phone", 2000, true, "dc"};
    // Stored with db before da, so finding db first below shows that the roster's own order is
    // kept, not the order of ids.
    sync::roster_replace(lib.v.vault, lib.db, {b, a});
    const auto items = sync::sync_kind_rows(lib.v.vault, lib.db, "device", std::nullopt, std::nullopt);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "db");
    const nlohmann::json body(sync::member_json(b));
    EXPECT_EQ(std::get<sync::InlineBody>(items[0].source).body, body);
    // The stamp is the hash of the body, so a changed field of the member gives another stamp.
    EXPECT_EQ(items[0].stamp, sync::content_hash(body));
    const auto one = sync::sync_kind_rows(lib.v.vault, lib.db, "device", std::string("da"), std::nullopt);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, "da");

    // A roster that does not read holds no devices.
    storage::settings_write(lib.db, lib.v.vault, "sync_roster", R"([{"device":"dx"}])");
    // The one record has a device but none of the other fields, and that is enough for the whole
    // roster to give no items.
    EXPECT_TRUE(setting_item_ids(lib, "device").empty());
}

TEST(SettingsItems, RemovedEntriesAreDeletedAndOldFormsTakenOutAgain) {
    CardLibrary lib;
    storage::settings_write(lib.db, lib.v.vault, "personas", R"([{"id":"p1","name":"A"},{"id":"p2"}])");
    EXPECT_EQ(reconcile(lib, "personas"), (std::vector<ItemKey>{{"entry", "personas:p1"}, {"entry", "personas:p2"}}));
    EXPECT_TRUE(reconcile(lib, "personas").empty());  // the same list again records nothing

    storage::settings_write(lib.db, lib.v.vault, "personas", R"([{"id":"p2"}])");
    // p1 is in the ledger but no longer in the row, which is what makes it a deletion. p2 is
    // unchanged and so not reported.
    EXPECT_EQ(reconcile(lib, "personas"), (std::vector<ItemKey>{{"entry", "personas:p1"}}));
    const auto tomb = sync::sync_items_read(lib.db, "entry", "personas:p1")->entry;
    EXPECT_TRUE(tomb.deleted);

    // p1 comes back as it was before the deletion: stale, taken out of the row, not resurrected.
    storage::settings_write(lib.db, lib.v.vault, "personas", R"([{"id":"p2"},{"name":"A","id":"p1"}])");
    // The fields come in another order than before, yet it counts as the same content. Nothing is
    // reported even though the row is rewritten, as the next check shows.
    EXPECT_TRUE(reconcile(lib, "personas").empty());
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "personas"), R"([{"id":"p2"}])");
    EXPECT_TRUE(sync::sync_items_read(lib.db, "entry", "personas:p1")->entry.deleted);

    // With new content it is a new version made from the deletion.
    storage::settings_write(lib.db, lib.v.vault, "personas", R"([{"id":"p2"},{"id":"p1","name":"B"}])");
    EXPECT_EQ(reconcile(lib, "personas"), (std::vector<ItemKey>{{"entry", "personas:p1"}}));
    const auto back = sync::sync_items_read(lib.db, "entry", "personas:p1")->entry;
    EXPECT_FALSE(back.deleted);
    // The new version's parent is the deletion, so it follows the tombstone and does not compete
    // with it.
    EXPECT_EQ(back.parent, tomb.hash);

    // A damaged row deletes nothing; another key is not reconciled.
    storage::settings_write(lib.db, lib.v.vault, "personas", "{broken");
    // Text that can't be parsed must not pass for an empty list, or p1 and p2 would both be
    // recorded as deleted.
    EXPECT_TRUE(reconcile(lib, "personas").empty());
    EXPECT_TRUE(reconcile(lib, "some_other_key").empty());
}

TEST(SettingsItems, PatchesKeepTheRowsShape) {
    CardLibrary lib;
    const auto& bundles = *sync::list_row_of_key("bundles");
    // An empty patch must not create the row, so it still reads as absent.
    sync::list_row_patch(lib.v.vault, lib.db, bundles, {});
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "bundles"), std::nullopt);
    // No body means removal. Removing an entry that isn't there still writes the row, as an empty
    // list.
    sync::list_row_patch(lib.v.vault, lib.db, bundles, {{"b1", std::nullopt}});
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "bundles"), "[]");
    sync::list_row_patch(lib.v.vault, lib.db, bundles, {{"b1", nlohmann::json{{"id", "b1"}}}});
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "bundles"), R"([{"id":"b1"}])");

    const auto& vars = *sync::list_row_of_key("shared_global_vars");
    // Map entries are unwrapped to key and value on the way in. b has no value, so it is stored as
    // null and not dropped.
    sync::list_row_patch(lib.v.vault, lib.db, vars,
                         {{"a", nlohmann::json{{"key", "a"}, {"value", 1}}}, {"b", nlohmann::json{{"key", "b"}}}});
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "shared_global_vars"), R"({"a":1,"b":null})");

    const auto& notes = *sync::list_row_of_key("forge_notes");
    // The member that should hold the list is a number here. The patch puts a new list in its
    // place and leaves the unrelated "keep" alone.
    storage::settings_write(lib.db, lib.v.vault, "forge_notes", R"({"notes":5,"keep":true})");
    sync::list_row_patch(lib.v.vault, lib.db, notes, {{"n1", nlohmann::json{{"id", "n1"}}}});
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "forge_notes"), R"({"keep":true,"notes":[{"id":"n1"}]})");
}

TEST(SettingsItems, ListEntriesLocateTheirRow) {
    // Flattens the result to the row's key and the element's id, so that it can be compared and
    // printed as plain strings.
    auto at = [](std::string_view kind, std::string_view id) -> std::optional<std::pair<std::string, std::string>> {
        auto p = sync::list_entry_locate(kind, id);
        if (!p) return std::nullopt;
        return std::pair(std::string(p->row->key), p->element);
    };
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(at("entry", "personas:p1"), P("personas", "p1"));
    EXPECT_EQ(at("entry", "personas"), std::nullopt);
    // The direct_chats row belongs to the kind "direct", whose ids carry no row prefix, so the
    // "entry" spelling finds nothing.
    EXPECT_EQ(at("entry", "direct_chats:s1"), std::nullopt);
    EXPECT_EQ(at("direct", "s1"), P("direct_chats", "s1"));
    // The id is split at the first colon only, so an element's id may contain colons itself.
    EXPECT_EQ(at("entry", "bundles:a:b"), P("bundles", "a:b"));
    EXPECT_EQ(at("card", "x"), std::nullopt);
}

TEST(SettingsItems, SwitchingAVaultsSyncTellsTheLiveSessionsAtOnce) {
    VaultSwitchAccount s;
    // Opened before the switch, so that the inbox is there when the change is announced.
    const auto inbox = s.live.open(s.a.db);

    const auto on = s.set(true);
    const std::string uuid = on["synced"][0]["vault_uuid"];
    const std::vector<std::vector<sync::LiveItem>> entry{{{"entry", "sync_vaults:" + uuid}}};
    // One batch with one item. Taking also empties the inbox: otherwise the second take would hold
    // two batches and not equal the same value.
    EXPECT_EQ(inbox->take(), entry);
    s.set(false);
    EXPECT_EQ(inbox->take(), entry);  // its deletion
}

// Another device's synced-vaults entry arrives while a switch has read that setting and not yet
// written it back: it waits for the switch, so neither entry is lost and none is recorded gone.
TEST(SettingsItems, AnEntryArrivingDuringAVaultSwitchSurvivesIt) {
    VaultSwitchAccount s;
    const std::string theirs_uuid(32, 'e');
    const nlohmann::json theirs = {{"vault_uuid", theirs_uuid}, {"name", "Theirs"}};
    sync::Incoming in;
    // The hash is computed from the very body sent along, so the entry and its body agree.
    in.entry = sync::entry_first("entry", "sync_vaults:" + theirs_uuid, sync::sync_item_body_key("entry", theirs), kAt,
                                 "dev2", std::nullopt);
    in.body = theirs;

    std::atomic<bool> applied{false};
    // Written by the thread and read only after the join, so it needs no lock. applied is read
    // while the thread runs and is therefore atomic.
    std::string apply_failure;
    std::thread apply;
    const auto between = [&] {
        // The apply needs its own thread: called directly, it would wait for a switch that is
        // itself waiting for this callback to return.
        apply = std::thread([&] {
            // An exception leaving a thread's function would end the whole test program, so its
            // text is kept and checked after the join.
            try {
                sync::apply_entries(s.ctx, true, {in});
            } catch (const std::exception& e) {
                apply_failure = e.what();
            }
            // Set after a failure too, so the wait below ends early. When the apply is held out,
            // that wait runs its full 100 x 10 ms, about a second, and then lets the switch go on.
            applied = true;
        });
        // Time to land here, unless the switch keeps it out until the switch is done.
        for (int i = 0; i < 100 && !applied; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const auto on = s.set(true, between);
    // Joined only after the switch has returned, since the apply may not be able to finish before
    // that.
    apply.join();
    EXPECT_EQ(apply_failure, "");
    const std::string ours_uuid = on["synced"][0]["vault_uuid"];

    const auto after = sync::sync_vaults_read(s.a.v.vault, s.a.db);
    std::set<std::string> listed;
    for (const auto& e : after["synced"]) listed.insert(e["vault_uuid"].get<std::string>());
    // Compared as sets, because which of the two entries stands first in the list doesn't matter.
    EXPECT_EQ(listed, (std::set<std::string>{ours_uuid, theirs_uuid}));
    for (const auto& uuid : {ours_uuid, theirs_uuid}) {
        const auto row = sync::sync_items_read(s.a.db, "entry", "sync_vaults:" + uuid);
        ASSERT_TRUE(row) << uuid;
        // The setting alone is not enough: had the switch written back its earlier list, the other
        // device's entry could be missing there and be recorded as deleted in the ledger.
        EXPECT_FALSE(row->entry.deleted) << uuid;
    }
}
