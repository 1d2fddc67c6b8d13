#pragma once
// The few reads of this device's sync identity and of the vault's sync group that recording a
// save needs: whether this install has a device id for the open vault's folder, whether sync
// is on for the open vault, and the roster's member records. They only read; the device file,
// the group key store and the roster store that write these belong to the devices and group
// modules.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The folder's slot in `sync-device.json`: 16 hex digits of SHA-256 over "qel-sync/v1/slot",
// a zero byte and the folder text with "/" for "\", no trailing "/", lower-cased.
std::string device_slot_name(std::string_view folder);
// The id `sync-device.json` in `app_data` keeps for the data folder, when it is 32 bytes; none
// when the file, the folder's slot or the id is missing or unreadable. Never writes.
std::optional<std::string> device_id_of_folder(const std::filesystem::path& app_data, std::string_view folder);

// Whether the open vault takes part in sync: a group key is stored, the companion-site gate is
// open, and the vault is the main vault or an extra vault in the synced list. Fails with the
// settings store's or the database's text, or "the sync key is damaged".
bool sync_recording_on(const vault::Vault& vault, db::Db& db);

// The roster's members as (device id, member record JSON) from the `sync_roster` setting; an
// unreadable roster is empty, a member without a string `id` is passed over.
std::vector<std::pair<std::string, nlohmann::json>> roster_member_bodies(const vault::Vault& vault, db::Db& db);

}  // namespace ovik::sync
