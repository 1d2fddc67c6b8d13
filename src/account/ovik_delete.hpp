#pragma once
// Removing the companion site's recovery copy of a vault's key: whose key the copy holds, the
// record of every definite answer in the vault's `sync_ovik_cleared`, the per-installation
// marker `ovik-migrating.json` of vaults whose copy was deleted or settled, and the copy-gone
// guard the recovery commands run first. A damaged marker always counts as listed.
#include <filesystem>
#include <optional>
#include <string>

#include "account/ovik_site.hpp"

namespace ovik::account {

// The marker's ids; a missing file is empty. Throws the read failure's text or
// "ovik-migrating.json is damaged".
std::vector<std::string> migrating_marker_read(const std::filesystem::path& data_dir);
// Listed, or the marker cannot be read (a missing file is not listed).
bool recovery_blob_local_check(const std::filesystem::path& data_dir, const std::string& vault_id);
// Appends the id unless listed (under one process lock); answers whether it was listed.
bool recovery_blob_migrating(const std::filesystem::path& data_dir, const std::string& vault_id);
// Throws "ovik_copy_gone" when the vault's copy is known gone.
void recovery_blob_case(const std::filesystem::path& data_dir, vault::Vault& vault, db::Db& db, const std::string& vault_id);
// Writes sync_ovik_cleared {"at","case"}.
void recovery_blob_cleared(vault::Vault& vault, db::Db& db, const std::string& case_word, std::uint64_t now_ms);

// The reply {"status","deleted","marked","owner"}.
core::Task<nlohmann::ordered_json> ovik_delete_recovery_blob(RecoveryCtx c, std::string base_url, std::string token,
                                                             std::string vault_id, std::optional<std::string> account_path,
                                                             std::optional<bool> keep_copy, std::optional<bool> check_only);

}  // namespace ovik::account
