#pragma once
// The sync ledger's side of every save guard: a save holds the vault's sync lock shared from
// its guard's begin to its finish; the finish records what the save changed in the ledger at
// once, under the lock held alone, then hands the changed items to the observers later parts
// of sync register (the poll schedule, live sessions). Nothing is recorded without a device id
// for the open vault or while sync is off for it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "media/sync_save_guard.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/vault_lock.hpp"

namespace ovik::sync {

class LedgerRecorder : public media::SyncRecorder {
public:
    // `app_data` gives the application data folder holding `sync-device.json`; `files` is the
    // device file's lock.
    LedgerRecorder(VaultSyncLocks& locks, DeviceFiles& files, const db::DataRoot& root,
                   std::function<std::filesystem::path()> app_data);

    // The id the device file keeps for the open vault's folder; never writes.
    std::optional<std::string> device_id() override;
    std::unique_ptr<media::SyncSaveHold> begin(db::Db& db) override;
    void record(db::Db& db, const vault::Vault& vault, const std::string& device, media::SyncSaveForm form,
                const std::vector<media::ItemRef>& refs) override;

    // Called after a recording that changed at least one item, with the database of the save;
    // a failing observer does not stop the others. Observers only hand the list on: they may
    // run under an apply's hold of the vault's lock.
    using Observer = std::function<void(db::Db&, const std::vector<ItemKey>&)>;
    void add_observer(Observer observer);
    // Tells the observers of items recorded here, also when another scan recorded a save
    // before its own guard did (that guard then finds nothing changed).
    void notify(db::Db& db, const std::vector<ItemKey>& changed);

private:
    std::string vault_folder() const;

    VaultSyncLocks& locks_;
    DeviceFiles& files_;
    const db::DataRoot& root_;
    std::function<std::filesystem::path()> app_data_;
    std::mutex observers_mutex_;
    std::vector<Observer> observers_;
};

// Records one guard's payload as `device`: the changed (kind, id) in order. The caller holds
// the vault's lock alone and its scans() mutex.
std::vector<ItemKey> save_record(db::Db& db, const vault::Vault& vault, const std::string& device,
                                 media::SyncSaveForm form, const std::vector<media::ItemRef>& refs);

}  // namespace ovik::sync
