#pragma once
// Where sync stands for the open vault, and turning it on: a group of one on a device without
// a group key (or a stale one), otherwise a membership check against the roster.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/state/process_state.hpp"
#include "sync/state/sync_context.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The `Status` record; `vault_name` is the account the page has open (for the migration marker).
nlohmann::ordered_json sync_status_read(SyncState& state, vault::Vault& vault, db::Db& db, const db::DataRoot& root,
                                        const std::optional<std::string>& vault_name);

// Whether a new group was started. With the sync folder's mailbox, the stale rule reads it first.
bool sync_enable_work(SyncState& state, vault::Vault& vault, db::Db& db, const DeviceIdentity& identity,
                      const std::string& name, SyncTransport* folder = nullptr);

// The whole command: name (blank: the computer's), identity, the work, a full scan, the status.
nlohmann::ordered_json sync_enable_run(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, const db::DataRoot& root,
                                       const std::string& name);

}  // namespace ovik::sync
