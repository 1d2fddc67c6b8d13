#pragma once
// Changing which vault is open, and opening the other vaults for the full backup.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "library/backup_job.hpp"
#include "library/vaults/vault_hooks.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {

struct SwitchStates {
    BackupJob& job;
    VaultHooks& hooks;
    vault::Vault& vault;
    db::Db& db;
    db::DataRoot& root;
    media::ImagesDir& images;
    vault::VaultRegistry& registry;
    // The index backfill for the database just opened.
    std::function<void()> start_backfill;
};

// `id` null or "" is the main vault. Holds the job slot throughout; the list's `active` follows
// the switch, so the next start reopens this vault.
void vault_switch(const SwitchStates& s, std::optional<std::string> id);

// "main" when the connection's own schema holds the settings table, "home" when the main vault
// is attached as `home`, else "main".
std::string home_attached(db::Connection& conn);

struct OtherVault {
    std::string name;
    std::string root;
    std::unique_ptr<db::Connection> conn;
};
struct OtherVaults {
    std::vector<OtherVault> opened;
    std::vector<std::string> skipped;
};
// Every listed vault but the open one, each opened on its own connection, or the reason it was
// skipped ("vault {}: its folder isn't there ({})", "vault {}: {}").
OtherVaults vaults_open_others(vault::Vault& vault, db::Db& db, vault::VaultRegistry& registry);
// Nothing while the main vault is open; else a connection of its own to the main vault.
std::unique_ptr<db::Connection> main_vault_db_open(vault::Vault& vault, vault::VaultRegistry& registry);

// "The folder for \"{name}\" isn't there: {root}".
std::string missing_folder_text(const std::string& name, const std::string& root);

}  // namespace ovik::library
