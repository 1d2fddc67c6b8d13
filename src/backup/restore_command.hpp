#pragma once
// backup_restore: an archive or a legacy backup put back into the open vault through the
// staging folder and one commit, as one job of the backup slot.
#include <functional>
#include <optional>
#include <string>

#include "backup/restore_worker.hpp"
#include "db/data_root.hpp"
#include "models/disk_space.hpp"

namespace ovik::backup {

// Marks the sync ledger after a restore (the sync layer's, handed in from above); the
// failure text, or nothing.
using LedgerMark = std::function<std::optional<std::string>(vault::Vault&, db::Db&)>;

struct RestoreStates {
    library::BackupJob& job;
    db::Db& db;
    vault::Vault& vault;
    db::DataRoot& root;
    media::ImagesDir& images;
    ipc::EventSink* events;
    PackageRestore packages;          // the extension packages' install; none leaves them out
    models::FreeSpaceQuery free_space;  // statvfs unless a test hands in its own
    CommitHook hook;
    LedgerMark ledger_mark;             // none: nothing to mark
    std::string shown_path;             // the page's path for the progress line; empty: the path read
};

inline constexpr std::uint64_t kRestoreSpareBytes = 64ull << 20;

BackupRestoreResult backup_restore(const RestoreStates& s, const std::string& path, bool sync_replace);

}  // namespace ovik::backup
