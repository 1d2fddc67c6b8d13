/*
 * Brings the ledger up to date with the vault and then writes a starting change row for the
 * entries it holds.
 */
#include "sync/notes/history_start.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "sync/ledger/scan.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/sync_reads.hpp"

namespace ovik::sync {

// Does nothing once `chg_base` is found, so a repeated call leaves existing rows alone. The
// `announced` device's own entry gets no row.
void change_rows_start(db::Db& db, const std::optional<std::string>& announced) {
    if (sync_db_with(db, "chg_base")) return;
    std::vector<std::pair<std::string, std::string>> rows;
    const auto beside = standing_beside_entries(db);
    for (const auto& e : ledger_rows_load(db)) {
        if (announced && e.kind == "device" && e.id == *announced) continue;
        const auto b = beside.find({e.kind, e.id});
        rows.emplace_back("chg\t" + e.kind + "\t" + e.id, "0 " + row_key(e, b == beside.end() ? std::vector<Entry>{} : b->second));
    }
    chg_rows_write(db, rows);
}

void library_history_start(VaultSyncLock& lock, db::Db& db, const vault::Vault& vault, const std::string& device,
                           OwnRecord own) {
    // Both locks are held to the end, so the rows match the scan just made. The scan must come
    // first, because the rows are built from the ledger it updates.
    auto hold = lock.exclusive();
    std::lock_guard scans(lock.scans());
    ledger_scan(db, vault, device, ScanScope::all());
    change_rows_start(db, own == OwnRecord::Announced ? std::optional<std::string>(device) : std::nullopt);
}

}  // namespace ovik::sync
