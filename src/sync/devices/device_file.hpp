#pragma once
// This installation's sync identity: one device id per data folder, the record seq counters
// reserved on disk and the device's sealed secrets, all in `sync-device.json` of the
// application data folder. Every read-modify-write of the file and every use of the counters
// holds the DeviceFiles lock, never across network or database work.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace ovik::sync {

struct DeviceIdentity {
    std::string id;    // 32 lower-case hex characters
    std::string file;  // the path of sync-device.json
    std::string slot;  // the data folder's slot name
};

// The device file's lock and the seq counter table of this process (kept in the sync state).
class DeviceFiles {
public:
    struct Counter {
        std::uint64_t next = 0;   // the next seq to hand out
        std::uint64_t limit = 0;  // the highest seq reserved in the file
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Counter> counters;  // (file, slot)
    // The application data folder, recorded the first time the open vault's identity loads.
    std::optional<std::filesystem::path> app_data;
};

inline constexpr const char* kDeviceFileName = "sync-device.json";

// The first 16 hex characters of SHA-256 over "qel-sync/v1/slot", a zero byte and the folder
// text with backslashes made forward, trailing slashes cut and lower-cased.
std::string device_slot(std::string_view folder);

// The file as an object; missing, unreadable or damaged reads as empty.
nlohmann::json device_file_read(const std::string& path);
// Writes pretty-printed with mode 0600, creating the parent folders. A present file that does
// not read as an object is first moved aside to "{path}.damaged", so the ids and keys it may
// still hold are not destroyed.
void device_file_write(const std::string& path, const nlohmann::json& object);

DeviceIdentity device_file_load(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder);
// device_file_load for the open vault's folder, recording `app_data` for this_device_id.
DeviceIdentity open_vault_identity(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder);
// The open vault's identity; nothing before open_vault_identity, while `folder` is none (no
// vault open), or when loading fails.
std::optional<DeviceIdentity> this_device_id(DeviceFiles& files, const std::optional<std::string>& folder);
std::optional<std::string> device_slot_id(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder);
bool device_slot_move(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view from, std::string_view to);
// The folder's identity made under `id`, the id another folder's library asked to join a group
// under, for a library new to sync that joins in its place. The entry keeps its keys; its
// record seqs go on above every seq the file holds for `id` or for the folder, so none is
// handed out twice under that id.
DeviceIdentity device_slot_claim(DeviceFiles& files, const std::filesystem::path& app_data, std::string_view folder,
                                 const std::string& id);
// Sets a top-level key, or removes it for null.
void device_file_set(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& key,
                     const nlohmann::json& value);
// A copy of one top-level member, null when absent.
nlohmann::json device_file_get(DeviceFiles& files, const std::filesystem::path& app_data, const std::string& name);

// The next record seq of the identity, reserving 64 at a time in the file; a failed
// reservation is the failure, and the next call tries the same seq again.
std::uint64_t record_seq_next(DeviceFiles& files, const DeviceIdentity& identity);
// The same seq when it is reserved already and the lock is free at once: no file is read or
// written and nothing waits, so an I/O thread may ask. None otherwise: record_seq_next gives it.
std::optional<std::uint64_t> record_seq_reserved(DeviceFiles& files, const DeviceIdentity& identity);
// Makes sure the next `count` seqs are reserved, for records about to go out one after the
// other: their seqs are then handed out without a wait. Hands none out itself. False when the
// file could not be written: nothing changed, and record_seq_next meets the failure itself.
bool record_seq_reserve(DeviceFiles& files, const DeviceIdentity& identity, std::uint64_t count);

}  // namespace ovik::sync
