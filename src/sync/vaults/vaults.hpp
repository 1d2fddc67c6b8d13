#pragma once
// Which extra vaults sync: the main vault's list setting `sync_vaults` (itself synced, so every
// device learns of every synced vault) and, on each device, which local vault holds which
// synced one.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/apply/apply_types.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/state/live_channels.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::sync {

// The reply of the three commands: `synced` and `local`. Fails with "Open your main vault to
// choose which vaults sync." unless the main vault is open.
nlohmann::ordered_json sync_vaults_read(vault::Vault& vault, db::Db& db);
// Switches an extra vault's sync on or off and hands the ledger changes of the setting to the
// live sessions of the database. Holds the vault's sync lock from the setting's read to the
// recording of its change; `before_write` runs between that read and the write.
nlohmann::ordered_json sync_vault_switch(const ApplyCtx& ctx, vault::VaultRegistry& registry, LiveChannels& live,
                                         const std::string& id, bool on, const std::function<void()>& before_write = {});
// Makes the extra vault `id` the local holder of the synced vault `vault_uuid`.
nlohmann::ordered_json sync_vault_place(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry,
                                        const std::string& vault_uuid, const std::string& id);

}  // namespace ovik::sync
