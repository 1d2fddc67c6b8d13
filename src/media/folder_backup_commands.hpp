#pragma once
// The page's folder-backup commands: take a snapshot now, list the snapshots this vault can
// read, and put one back. A restore first snapshots the present state, then replaces the
// organisation (folders, each card's folder, filing rows, the two library settings) in one
// transaction; it never creates or deletes a card or item.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

struct FolderBackupInfo {
    std::string file;
    std::int64_t created_at = 0;
    std::string reason;
    std::int64_t schema_version = 0;
    std::uint64_t folders = 0;
    std::uint64_t cards = 0;  // filed cards
};
void to_json(nlohmann::ordered_json& j, const FolderBackupInfo& i);

struct FolderRestoreCounts {
    std::uint64_t folders = 0;
    std::uint64_t cards = 0;
    std::uint64_t items = 0;
};
void to_json(nlohmann::ordered_json& j, const FolderRestoreCounts& c);

// Reads one snapshot: the file's, the vault's and the JSON reader's texts, or "not a folder
// backup".
nlohmann::json folder_backup_read(const vault::Vault& vault, const std::string& path);

// The new file's name; "requested" without a reason.
std::string folder_backup_now(db::Db& db, vault::Vault& vault, db::DataRoot& root, std::optional<std::string> reason);
// Newest first; files this vault cannot read are left out. Empty without a backups folder.
std::vector<FolderBackupInfo> folder_backups_list(vault::Vault& vault, db::DataRoot& root);
// Fails with "not a folder backup file name", the reader's texts, "db not initialized", the
// writer's texts, "backup has no folder list", "a folder in the backup is not an object", or
// the database's text; after any failure the organisation is as it was.
FolderRestoreCounts folder_backup_restore(db::Db& db, vault::Vault& vault, db::DataRoot& root, std::string file);

}  // namespace ovik::media
