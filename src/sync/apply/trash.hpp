#pragma once
// The sync trash the user sees: listing, emptying, and putting an item back, which writes the
// stored body into the library exactly as an item from another device is written and records it
// as this device's change.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/backup_job.hpp"
#include "sync/apply/apply_types.hpp"
#include "sync/apply/ledger_bridge.hpp"

namespace ovik::sync {

// Every row, newest first: n, kind, id, at, why, label.
nlohmann::ordered_json sync_trash_list(db::Db& db);
// Removes every row and the extension storage of trashed chats and characters that are gone;
// the rows removed.
std::int64_t sync_trash_clear(db::Db& db);
// Puts row `n` back; the library's current version of the item goes to the trash first. The
// changed pairs, to announce.
Changed sync_trash_put_back(const ApplyCtx& ctx, library::BackupJob& job, std::int64_t n);

// Writes a stored body as the item's current version (written by `device`) and records it.
Changed item_put_back(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id,
                      nlohmann::json body);

}  // namespace ovik::sync
