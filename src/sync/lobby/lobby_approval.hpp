#pragma once
// What a grant that opened does on the asking device: with this vault's own key the device
// enters the group in place and its library becomes its first changes; with another
// library's key, the keys and roster wait in the pending-join slot for a new local vault
// (join_prepare.hpp sets the library being left aside; its body lives beside this one).
#include <string>

#include "account/lobby_join.hpp"
#include "core/hook_list.hpp"
#include "db/data_root.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/lobby/lobby_records.hpp"

namespace ovik::sync {

struct LobbyJoinPlace {
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;
    DeviceFiles& files;
    VaultSyncLocks& locks;
    const core::HookList& worker_wake;
    account::LobbyJoinState& join;
};

// "joined" or "approved"; "vault is locked" while it is. `name` is the name in the group.
JoinView lobby_approval_apply(const LobbyJoinPlace& place, const DeviceIdentity& identity, const std::string& group,
                              const GrantPayload& payload, const std::string& name);

}  // namespace ovik::sync
