#pragma once
// Listing, naming, removing and adding vaults. Folders are compared by their canonical paths
// (".", "..", symbolic links and trailing separators resolved; letter case counts).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {

// {open, home_name, home_root, list: [{id, name, root, missing}], fell_back}; the fell-back
// name is reported by one listing only.
nlohmann::ordered_json vaults_list(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry);
// `id` null or "" names the main vault.
void vault_rename(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::optional<std::string> id,
                  std::string name);
// The removed vault's folder; nothing on disk changes.
std::string vault_remove(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::string id);
// {entry, adopted}: the folder opens as an extra vault of this account (created when new) and
// joins the list.
nlohmann::ordered_json vault_add(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry, std::string name,
                                 std::string root);

// Whether two folders are the same folder, and whether `inner` lies inside `outer`.
bool same_folder(const std::string& a, const std::string& b);
bool folder_inside(const std::string& inner, const std::string& outer);

}  // namespace ovik::library
