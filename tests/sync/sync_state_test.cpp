// The sync bookkeeping table, the vault's sync identity and the ledger's transactions, on a
// real vault database.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/ledger_mark.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/picture_lists.hpp"
#include "sync/ledger/sync_state.hpp"

using namespace ovik;
using ovik::test::CardLibrary;

namespace {

// Entries from here differ just by id, so a test can tell them apart in the table while the rest
// stays equal.
sync::Entry state_entry(std::string id) { return sync::entry_first("card", std::move(id), "h", 1, "d", std::nullopt); }

}  // namespace

TEST(SyncState, KeysPrefixesAndTheVaultIdentity) {
    CardLibrary lib;
    // Two keys are near misses: "mynote:relay" holds the prefix "note:" but not at its start, and
    // "chg_base" shares "chg" but not the tab. A scan must match from the first character and to
    // the prefix's end.
    for (const char* key : {"note:a", "note:b", "mynote:relay", "chg\tcard\tx", "chg_base"}) sync::sync_state_set(lib.db, key, "v");
    auto keys = [&](std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& [k, v] : sync::sync_state_scan(lib.db, prefix)) out.push_back(k);
        return out;
    };
    EXPECT_EQ(keys("note:"), (std::vector<std::string>{"note:a", "note:b"}));
    EXPECT_EQ(keys("chg\t"), (std::vector<std::string>{"chg\tcard\tx"}));
    sync::sync_state_delete(lib.db, "note:a");
    // Deleting a key that isn't there does nothing and raises no error.
    sync::sync_state_delete(lib.db, "never");
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "note:a"), std::nullopt);

    // A main vault has none, even with a row; an extra vault (no settings table) makes one once.
    sync::sync_state_set(lib.db, "vault_uuid", "stale");
    {
        auto conn = lib.db.lock();
        EXPECT_EQ(sync::sync_vault_uuid(*conn), std::nullopt);
        // Without the settings table the vault counts as an extra one. The stale row goes too, or
        // its value could be returned where a newly made identity is wanted.
        conn->exec("DROP TABLE settings; DELETE FROM sync_state WHERE key='vault_uuid'");
        const auto id = sync::sync_vault_uuid(*conn);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->size(), 32u);
        // The second call must give back the stored value; a new identity on each call would make
        // the vault look like another one to its peers.
        EXPECT_EQ(sync::sync_vault_uuid(*conn), id);
    }

    db::Db closed;
    EXPECT_EQ(test::error_of([&] { sync::sync_state_fetch(closed, "x"); }), "db not initialized");
    EXPECT_EQ(test::error_of([&] { sync::ledger_put_made(closed, {state_entry("x")}); }), "db not initialized");
}

TEST(SyncState, SyncedVaultsTakeTheFirstOfEachIdentity) {
    CardLibrary lib;
    storage::settings_write(lib.db, lib.v.vault, "sync_vaults",
                            R"([{"vault_uuid":"u1","name":"Work"},{"vault_uuid":"u1","name":"Other"},{"name":"x"},)"
                            R"({"vault_uuid":"u2","name":3}])");
    // The second u1 is dropped in favour of the first, the entry with no vault_uuid is skipped,
    // and a name that isn't text becomes empty while its vault stays.
    EXPECT_EQ(sync::synced_vaults_load(lib.v.vault, lib.db),
              (std::vector<std::pair<std::string, std::string>>{{"u1", "Work"}, {"u2", ""}}));
    // An object where a list belongs reads as no vaults, not as an error.
    storage::settings_write(lib.db, lib.v.vault, "sync_vaults", "{}");
    EXPECT_TRUE(sync::synced_vaults_load(lib.v.vault, lib.db).empty());
}

TEST(SyncState, LedgerTransactionsWriteAllOrNothing) {
    CardLibrary lib;
    // The trigger refuses the third entry, after "a" and "b" have been inserted. Empty tables
    // afterwards then prove a rollback, not a check made ahead of the writes.
    lib.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sync_items WHEN NEW.id='bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<sync::Entry> batch = {state_entry("a"), state_entry("b"), state_entry("bad")};
    std::vector<sync::LedgerWrite> writes;
    for (const auto& e : batch) writes.push_back(sync::ledger_write_of(e));
    EXPECT_EQ(test::error_of([&] { sync::sync_apply_commit(lib.db, writes); }), "refused");
    EXPECT_EQ(test::error_of([&] { sync::ledger_put_made(lib.db, batch); }), "refused");
    EXPECT_EQ(lib.count("SELECT count(*) FROM sync_items"), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM sync_state"), 0);

    // A version made here loses any mark, so the note writer numbers it.
    sync::sync_state_set(lib.db, "chg\tcard\tm", "0 h");
    const auto a = sync::ledger_write_of(state_entry("a"));
    // The first list gets change marks and the second, of versions made here, has them removed.
    // Both go in with one call: "a" ends up with "0 " and its key, "m" with no mark but with its
    // row.
    sync::sync_apply_commit(lib.db, {a}, {sync::ledger_write_of(state_entry("m"))});
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "chg\tcard\ta"), "0 " + a.key);
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "chg\tcard\tm"), std::nullopt);
    EXPECT_TRUE(sync::sync_items_read(lib.db, "card", "m"));

    sync::pending_event_set(lib.db, "restore:1");
    // The last argument decides whether the pending event is cleared. With false it outlives the
    // commit; the next commit writes no entries and still clears it with true.
    sync::ledger_commit(lib.db, {{state_entry("c"), std::string("s")}}, {}, false);
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "pending_event"), "restore:1");
    sync::ledger_commit(lib.db, {}, {}, true);
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "pending_event"), std::nullopt);
    EXPECT_EQ(sync::sync_items_read(lib.db, "card", "c")->stamp, "s");

    // Even an empty list of rows sets chg_base.
    sync::chg_rows_write(lib.db, {});
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "chg_base"), "1");
}

TEST(SyncState, CardPicturesAndTheirExchangeOrder) {
    CardLibrary lib;
    lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at, image) VALUES "
             "('a/b', 'x', 'p1', 0, 0, 'image/png'), ('a:b', 'y', 'p2', 0, 0, 'image/webp'), "
             "('c', 'z', 'p3', 0, 0, ''), ('d', 'w', 'p4', 0, 0, NULL)");
    // "a/b" and "a:b" both turn into "a_b", so the two cards with a picture share one entry. An
    // empty image and a NULL one both count as no picture.
    const auto pics = sync::cards_with_images(lib.db);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics.begin()->first, "a_b");
    EXPECT_EQ(sync::table_count(lib.db, "cards"), 4);

    std::vector<std::string> names = {"x", "y", "z", "w"};
    // The name in both lists, w, goes first, then y from the first list, z from the second, and
    // last x, which is in neither.
    sync::pics_order_key(names, {"y", "w"}, {"w", "z"});
    EXPECT_EQ(names, (std::vector<std::string>{"w", "y", "z", "x"}));
}
