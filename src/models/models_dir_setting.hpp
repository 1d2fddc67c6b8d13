#pragma once
// The stored "models_dir" setting, read through the sealed settings table.
#include <optional>
#include <string>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::models {

// The setting's text, nothing when it was never stored. Fails with "db not initialized",
// "vault is locked", the opening failure's text or "settings blob is not valid UTF-8".
std::optional<std::string> read_models_dir_setting(db::Db& db, const vault::Vault& vault);

}  // namespace ovik::models
