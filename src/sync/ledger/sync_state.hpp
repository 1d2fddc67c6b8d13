#pragma once
// The vault's `sync_state` key/value table, the sync identity of an extra vault and the list
// of extra vaults that sync. The connection forms run on a connection the caller holds; the
// Db forms lock for their one statement or transaction and fail with "db not initialized"
// while no vault is open.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// Any failure of the lookup reads as absent.
bool table_exists(db::Connection& conn, std::string_view name);
std::optional<std::string> sync_state_get(db::Connection& conn, std::string_view key);

// None for a main vault (its database has a `settings` table); otherwise the identity under
// `vault_uuid`, made on first use from 16 random bytes (a plain insert: a row that appeared
// meanwhile fails it).
std::optional<std::string> sync_vault_uuid(db::Connection& conn);

// The extra vaults that sync, as (identity, name) from the main vault's `sync_vaults` row: the
// first of each identity, name empty when not a string; a damaged row is an empty list.
std::vector<std::pair<std::string, std::string>> synced_vaults_load(const vault::Vault& vault, db::Db& db);

std::optional<std::string> sync_state_fetch(db::Db& db, std::string_view key);
void sync_state_set(db::Db& db, std::string_view key, std::string_view value);
// Deleting an absent key is no failure.
void sync_state_delete(db::Db& db, std::string_view key);
// Every row whose key begins with `prefix`, in key order.
std::vector<std::pair<std::string, std::string>> sync_state_scan(db::Db& db, std::string_view prefix);
// In one transaction: each pair, then `chg_base` = "1".
void chg_rows_write(db::Db& db, const std::vector<std::pair<std::string, std::string>>& rows);
// Lets the next change note announce an item that its mark keeps out of the notes (one taken
// as it came from another device, seq 0): the note writer then numbers it afresh. A mark that
// already numbers it stays.
void chg_mark_announce(db::Db& db, std::string_view kind, std::string_view id);

}  // namespace ovik::sync
