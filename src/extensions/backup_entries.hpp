#pragma once
// Extension packages in whole-vault backups: the plain signed packages (with their registry
// attestations) listed for an archive, and one package restored from one. A restore never
// overwrites an installed id.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/ext_state.hpp"
#include "extensions/store.hpp"

namespace ovik::extensions {

struct BackupEntry {
    std::string id;
    Bytes package;
    std::optional<Bytes> attestation;
};

// Packages whose file is missing, does not open under the vault key or no longer hashes to
// its row are left out.
std::vector<BackupEntry> ext_backup_entries(vault::Vault& vault, db::Db& db);
nlohmann::ordered_json ext_backup_listing(const std::vector<BackupEntry>& entries);

ExtInfo ext_restore_package(const StoreContext& ctx, const RegistryKeys& keys, const Bytes& package,
                            const std::optional<Bytes>& attestation);
// The command body: base64 texts in.
ExtInfo ext_backup_restore_one(const StoreContext& ctx, const RegistryKeys& keys, const std::string& qelext,
                               const std::optional<std::string>& attestation);

void ext_ovik_upsert(db::Connection& conn, const std::string& id, const std::string& version,
                     std::span<const std::uint8_t> attestation);

}  // namespace ovik::extensions
