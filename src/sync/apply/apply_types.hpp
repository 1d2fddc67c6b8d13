#pragma once
// What applying other devices' items works with: the open vault's context and one incoming item.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/ledger/versions.hpp"
#include "sync/pictures/pics_written.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct ApplyCtx {
    std::string data_dir;  // the open vault's data folder
    std::string device;    // this device's id for the open vault
    db::Db& db;
    vault::Vault& vault;
    const media::ImagesDir& images;
    VaultSyncLock& lock;                  // the open vault's sync lock
    PicsWritten* pics = nullptr;
    // When set, a batch claims the backup slot for its run: its bodies go through the restore
    // worker and its commit, which no backup, restore or vault switch may run beside.
    library::BackupJob* job = nullptr;
};

// A merge base a sender read to join two versions of a chat: the hash of the version both were
// made from, and its body without messages.
struct MergeBase {
    std::string hash;
    nlohmann::json head;
    bool operator==(const MergeBase&) const = default;
};

struct Incoming {
    std::optional<std::pair<std::int64_t, std::int64_t>> times;  // cards: (created, updated)
    Entry entry;
    nlohmann::json body;  // null for a deletion
    // The versions that stand beside the row on the sending device, with their bodies, and the
    // merge bases its joins of them read: a device that holds them all shows what it shows.
    std::vector<Version> standing;
    std::vector<MergeBase> bases;
};

}  // namespace ovik::sync
