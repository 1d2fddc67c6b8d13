#pragma once
// The sync-on test: whether the open vault takes part in sync at all. The save recorder asks
// it before it touches the ledger.
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// A group key is stored, the sync gate is open, and the vault is the main vault or an extra
// vault in the synced list. Fails with the settings store's or the database's text, or "the
// sync key is damaged".
bool sync_is_on_for_vault(const vault::Vault& vault, db::Db& db);

}  // namespace ovik::sync
