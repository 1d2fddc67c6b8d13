#pragma once
// A card's version history: sealed snapshot values in `card_snapshots`, capped per card so that
// the newest push the oldest out. The store treats each value as opaque text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ipc/invocation.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

struct SnapshotRow {
    std::int64_t ts = 0;
    std::string value;
};
template <class J>
void to_json(J& j, const SnapshotRow& row) {
    j = J{{"ts", row.ts}, {"value", row.value}};
}

inline constexpr std::int64_t kSnapshotCap = 200;
inline constexpr std::int64_t kSnapshotMinGapMs = 86'400'000;

// Seals first, then inserts the row and keeps only the card's `cap` newest rows (SQLite LIMIT
// rules: 0 keeps none, a negative cap keeps all). A failed trim leaves the new row in place.
void snapshot_insert_capped(const vault::Vault& vault, db::Db& db, const std::string& card_id, std::int64_t ts,
                            std::string_view value, std::int64_t cap);

// Before a save overwrites a card: at most one snapshot of the stored version a day, taken only
// when the `spec_version` is unchanged and the content changed. `now_ms` is the save's time.
// Never fails.
void snapshot_before_edit(const vault::Vault& vault, db::Db& db, const std::string& card_id,
                          const nlohmann::json& next, std::int64_t now_ms);

// The commands.
void snapshot_push(vault::Vault& vault, db::Db& db, std::string card_id, std::int64_t ts, std::string value,
                   std::int64_t cap);
// Newest first; the first row that does not open fails the whole call.
std::vector<SnapshotRow> snapshot_list(vault::Vault& vault, db::Db& db, std::string card_id,
                                       std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
// The command body: snapshot_list's rows written as JSON text straight from the statement.
ipc::JsonText snapshot_list_text(vault::Vault& vault, db::Db& db, std::string card_id,
                                 std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
void snapshot_clear(db::Db& db, std::string card_id);

}  // namespace ovik::storage
