#pragma once
// The values of an extension's settings form: kept as one JSON object in the extension's own
// storage (global scope, key "qel:settings"), resolved against the current form on every read
// so that each value fits its control, and saved only when every changed member fits.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/manifest.hpp"

namespace ovik::db {
class Connection;
class Db;
}  // namespace ovik::db
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

bool setting_accepts(const SettingField& field, const nlohmann::json& value);

// The stored object, parsed; nothing without a row or when the row is not JSON.
std::optional<nlohmann::json> ext_settings_values_get(db::Connection& conn, const vault::Vault& vault,
                                                      const std::string& id);
// One member per field of the form, in key order: the stored value when it fits, else the default.
nlohmann::json ext_settings_resolve(const Manifest& manifest, const std::optional<nlohmann::json>& stored);

nlohmann::json ext_settings_load(db::Connection& conn, const vault::Vault& vault, const Manifest& manifest,
                                 const std::string& id);
// ext_err:bad_value, ext_err:bad_setting:{name}, ext_err:quota; nothing written on a refusal.
nlohmann::json ext_settings_apply(db::Connection& conn, const vault::Vault& vault, const Manifest& manifest,
                                  const std::string& id, const std::string& values);

// The command bodies.
nlohmann::json settings_get(vault::Vault& vault, db::Db& db, const std::string& id);
nlohmann::json settings_save(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& values);

}  // namespace ovik::extensions
