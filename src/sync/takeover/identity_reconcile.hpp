#pragma once
// After a takeover the library lives in the login's folder, while the identity the group knows
// was made for the staging folder "{folder} joining {account}" beside it. At unlock that
// identity is carried over when the roster proves it is the one the group knows; the folder's
// earlier identity is then marked replaced in the roster.
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The staging folder a takeover built `library` in, from its claim marker; empty when the
// marker cannot be read, is blank, or the folder has no name or parent.
std::string takeover_staging_path(const std::filesystem::path& library);

// Whether the staging identity was carried over. Loading the staging identity, reading the
// roster, moving the entry or saving the roster fail with their texts.
bool identity_reconcile(vault::Vault& vault, db::Db& db, DeviceFiles& files, const std::filesystem::path& app_data,
                        const std::string& library);

}  // namespace ovik::sync
