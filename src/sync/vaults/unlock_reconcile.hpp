#pragma once
// Once a vault has opened and its index backfill finished, sync catches up with the library:
// this device's identity is settled, every local change is recorded in the ledger, conflicts
// and trash copies that only differed by a same-named folder are cleared away, and the sync
// schedule is woken. Nothing happens for a vault that does not sync; every outcome is a log
// line, never a failure.
#include <filesystem>
#include <functional>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/state/process_state.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct UnlockReconcile {
    SyncState& state;
    VaultSyncLocks& locks;
    vault::Vault& vault;
    db::Db& db;
    const db::DataRoot& root;
    const media::ImagesDir& images;
    std::function<std::filesystem::path()> app_data;
};

void sync_after_local_change(const UnlockReconcile& r);

}  // namespace ovik::sync
