// The shared reads of the ledger and sync bookkeeping, on a real vault database.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/sync_reads.hpp"

using namespace ovik;
using ovik::test::CardLibrary;

// Walks one vault through reads that find nothing, then rows, then a dropped table, and ends with
// a Db that was never opened. A missing row or key reads as nullopt, not as an error.
TEST(SyncReads, LedgerStateTrashAndTheSettingsTable) {
    CardLibrary lib;
    EXPECT_TRUE(sync::ledger_rows_load(lib.db).empty());
    EXPECT_EQ(sync::sync_items_read(lib.db, "card", "never"), std::nullopt);
    // The rows go in as vode/b, card/z, card/a, the reverse of the order expected back, so the
    // load has to sort by kind and then id.
    for (auto [kind, id] : {std::pair{"vode", "b"}, {"card", "z"}, {"card", "a"}})
        sync::ledger_put_made(lib.db, {sync::entry_first(kind, id, "h", 1, "d", std::nullopt)});
    std::vector<std::string> order;
    for (const auto& e : sync::ledger_rows_load(lib.db)) order.push_back(e.kind + "/" + e.id);
    EXPECT_EQ(order, (std::vector<std::string>{"card/a", "card/z", "vode/b"}));

    sync::sync_state_set(lib.db, "applied:x", "7");
    EXPECT_EQ(sync::sync_db_with(lib.db, "applied:x"), "7");
    EXPECT_EQ(sync::sync_db_with(lib.db, "applied:y"), std::nullopt);

    // v1 carries the same reason as c1 yet is expected to be left out, so the kind counts as well
    // as the reason. c2 is a card but was deleted, not a conflict loser.
    lib.exec(
        "INSERT INTO sync_trash (kind, id, at, why, device, body) VALUES "
        "('card','c1',1,'not kept in a sync conflict','d','B1'),"
        "('vode','v1',1,'not kept in a sync conflict','d','B2'),"
        "('folder_item','f1',1,'replaced by the other version of a sync conflict','d','B3'),"
        "('card','c2',1,'deleted on another device','d','B4')");
    const auto losers = sync::sync_trash_conflict_losers(lib.db);
    ASSERT_EQ(losers.size(), 2u);
    EXPECT_EQ(losers[0].kind + losers[0].id + losers[0].body, "cardc1B1");
    EXPECT_EQ(losers[1].kind + losers[1].id + losers[1].body, "folder_itemf1B3");

    EXPECT_TRUE(sync::settings_table_exists(lib.db));
    lib.exec("DROP TABLE settings");
    EXPECT_FALSE(sync::settings_table_exists(lib.db));

    // A database that was never opened must raise an error in these reads; an empty result would
    // look like a vault with nothing in it.
    db::Db closed;
    const std::function<void()> ops[] = {
        [&] { sync::sync_db_with(closed, "k"); },
        [&] { sync::ledger_rows_load(closed); },
        [&] { sync::sync_trash_conflict_losers(closed); },
        [&] { sync::settings_table_exists(closed); },
        [&] { sync::sync_items_read(closed, "card", "a"); },
    };
    for (const auto& op : ops) EXPECT_EQ(test::error_of(op), "db not initialized");
}
