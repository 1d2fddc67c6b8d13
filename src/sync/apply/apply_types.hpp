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

// A version of an item that a merge set aside against `kept`, while its conflict is open on the
// device that sends it. It travels with that device's row of the item, so that the devices that
// never met it (the kept version's own among them) list the conflict it lost, under the same id.
struct SetAsideVersion {
    std::string kept;
    std::string hash;
    std::string device;
    nlohmann::json body;  // null for a deletion
    bool operator==(const SetAsideVersion&) const = default;
};

struct Incoming {
    std::optional<std::pair<std::int64_t, std::int64_t>> times;  // cards: (created, updated)
    Entry entry;
    nlohmann::json body;  // null for a deletion
    std::vector<SetAsideVersion> aside;
};

}  // namespace ovik::sync
