#pragma once
// The gate between stored extensions and running code: an installed extension's manifest and
// script, and its sound files, reach the page only after every check passes again.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/ext_state.hpp"
#include "extensions/install.hpp"

namespace ovik::extensions {

nlohmann::ordered_json ext_package_load(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id);
// The sound's bytes in standard base64.
std::string ext_asset_read(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id,
                           const std::string& name);
// The manifest of an extension that may run now: the checks of loading it, and for a
// development folder its manifest read again (ext_err:changed when the id moved).
Manifest ext_manifest_for_run(ExtState& ext, vault::Vault& vault, db::Db& db, const std::string& id);
// Deletes the extension storage of the given scopes ("vode:{id}", "card:{id}").
void ext_tables_open(db::Db& db, const std::vector<std::string>& scopes);

}  // namespace ovik::extensions
