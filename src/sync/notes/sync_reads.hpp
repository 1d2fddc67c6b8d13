#pragma once
// The reads of the ledger and the sync bookkeeping that the change notes share; each locks the
// Db for its one statement and fails with "db not initialized" while no vault is open, or with
// the database's text. (One ledger row by kind and id is sync_items_read of the ledger store.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "sync/ledger/entry.hpp"

namespace ovik::sync {

// One `sync_state` value.
std::optional<std::string> sync_db_with(db::Db& db, std::string_view key);
// Every ledger entry, by kind, then id.
std::vector<Entry> ledger_rows_load(db::Db& db);

struct TrashLoser {
    std::int64_t n = 0;
    std::string kind;
    std::string id;
    std::string body;
    bool operator==(const TrashLoser&) const = default;
};
// The cards and folder placements a sync conflict put in the sync trash.
std::vector<TrashLoser> sync_trash_conflict_losers(db::Db& db);

bool settings_table_exists(db::Db& db);

}  // namespace ovik::sync
