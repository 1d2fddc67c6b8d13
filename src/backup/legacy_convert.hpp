#pragma once
// The older single-file JSON backup turned into an archive, so a restore has one road only.
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::backup {

// Writes the archive of the parsed legacy document to `path` (every entry stored, 1980 times).
// Fails with the zip writer's or the system's text; the partial file stays for the caller.
void legacy_backup_convert(const nlohmann::json& doc, const std::string& path);

}  // namespace ovik::backup
