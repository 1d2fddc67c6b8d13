/*
 * Read-only queries that each hold the database lock while their statement runs and copy the rows
 * out before returning.
 */
#include "sync/notes/sync_reads.hpp"

#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

std::optional<std::string> sync_db_with(db::Db& db, std::string_view key) { return sync_state_fetch(db, key); }

// The caller gets copies, so later ledger writes do not show in the list.
std::vector<Entry> ledger_rows_load(db::Db& db) {
    auto conn = db.lock();
    auto st = conn->cached(std::string(kLedgerSelect) + " ORDER BY kind, id");
    std::vector<Entry> out;
    for (auto& row : ledger_rows_collect(*st)) out.push_back(std::move(row.entry));
    return out;
}

// A row is picked by the exact wording of `why`: changing either text where rows are written would
// silently leave them out here.
std::vector<TrashLoser> sync_trash_conflict_losers(db::Db& db) {
    auto conn = db.lock();
    auto st = conn->cached(
        "SELECT n, kind, id, body FROM sync_trash WHERE why IN ('not kept in a sync conflict', "
        "'replaced by the other version of a sync conflict') AND kind IN ('card', 'folder_item')");
    std::vector<TrashLoser> out;
    while (st->step()) out.push_back(TrashLoser{st->get_int64(0), st->get_text(1), st->get_text(2), st->get_text(3)});
    return out;
}

// Lets a caller ask before querying a table that may be absent.
bool settings_table_exists(db::Db& db) {
    auto conn = db.lock();
    return table_exists(*conn, "settings");
}

}  // namespace ovik::sync
