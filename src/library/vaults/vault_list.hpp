#pragma once
// The account's vault list: the extra vaults (setting "vaults", sealed like every setting and
// always in the main vault's settings), the vault name rule and the names of other vaults'
// backup archives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {

struct VaultEntry {
    std::string id;
    std::string name;
    std::string root;
    std::int64_t created_at = 0;
    std::optional<std::string> sync_uuid;

    bool operator==(const VaultEntry&) const = default;
};

struct VaultList {
    std::optional<std::string> active;
    std::optional<std::string> home_name;
    std::vector<VaultEntry> list;

    bool operator==(const VaultList&) const = default;
    const VaultEntry* find(std::string_view id) const;
};

// The stored text strictly read: absent keys take their defaults, unknown keys are skipped, and
// anything else (not JSON, a repeated key, a wrong type, an entry without id, name or root) gives
// the empty list.
VaultList vault_list_parse(std::string_view text);
// Compact, keys in the order active, home_name, list; entries id, name, root, created_at and
// sync_uuid (left out when absent).
std::string vault_list_text(const VaultList& list);

// The stored list (empty when none is stored); fails with the settings store's texts.
VaultList vault_list_read(vault::Vault& vault, db::Db& db);
void vault_list_write(vault::Vault& vault, db::Db& db, const VaultList& list);
std::vector<VaultEntry> vault_list_entries(vault::Vault& vault, db::Db& db);

// Every read-change-write of the list holds this, so that no two updates lose one another.
std::unique_lock<std::mutex> vault_list_lock(vault::VaultRegistry& registry);

// Trimmed and kept to its first 60 characters; "Give the vault a name." when blank.
std::string vault_name_rule(std::string_view name);

// "{home_root}/ovik.db", or "the vault is not open" before the first db_init.
std::string home_db_path(const vault::VaultRegistry& registry);

// The nine characters that no file name may hold, each replaced by "_".
std::string file_name_safe(std::string_view text);
// "backup.zcbak" and "Old: 2024" give "backup (Old_ 2024).zcbak" (split at the last dot).
std::string vault_backup_name(std::string_view file_name, std::string_view vault_name);

}  // namespace ovik::library
