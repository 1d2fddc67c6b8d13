#pragma once
// The user's side of the store: inspecting a package file, installing it, adding a developer
// folder, removing an extension; and the two checks loading repeats.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/store.hpp"

namespace ovik::extensions {

struct ExtInspect {
    Manifest manifest;
    std::string sha256;
    std::string fingerprint;
    std::optional<std::string> replaces;
};
nlohmann::ordered_json ext_inspect_json(const ExtInspect& i);

ExtInspect ext_inspect_checks(vault::Vault& vault, db::Db& db, const std::string& path);
ExtInfo ext_install_package(const StoreContext& ctx, const std::string& path, const std::string& sha256);
ExtInfo ext_dev_folder_add(vault::Vault& vault, db::Db& db, const std::string& path);
void ext_uninstall(db::Db& db, const std::string& id, bool keep_data);

struct Loaded {
    Manifest manifest;
    std::string script;
};
// The stored package's plain bytes against its row: hash, validation, id, UTF-8 script.
Loaded ext_package_recheck(std::span<const std::uint8_t> bytes, const std::string& sha256, const std::string& id);
void ext_dev_manifest_update(db::Db& db, const std::string& manifest_json, const std::string& id);

}  // namespace ovik::extensions
