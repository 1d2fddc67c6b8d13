#pragma once
// The restore steps both restore workers share: the folder tree and folder items (merged by
// parent and name from a backup, kept by id from sync), sync's own settings, and the naming
// rules of staged sessions and chats. They write only into `stage.db`.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "vault/vault.hpp"

namespace ovik::backup {

struct VaultFolder {
    std::string id;
    std::optional<std::string> parent_id;
    std::string name;
    std::string kind;
};

// Archive folder id -> vault folder id. Fails with the database's text.
std::map<std::string, std::string> restore_folders(db::Connection& stage, const std::vector<VaultFolder>& vault_folders,
                                                   const nlohmann::json& manifest, std::vector<std::string>& skipped,
                                                   std::uint64_t& folders);

// Sync mode: the text values of `sync_settings`, sealed, staged. "vault is locked".
void restore_sync_settings(db::Connection& stage, const vault::Vault& vault, const nlohmann::json& manifest);

std::string forge_session_name(const nlohmann::json& session);
std::optional<std::string> vode_note(const nlohmann::json& chat);

}  // namespace ovik::backup
