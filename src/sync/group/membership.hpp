#pragma once
// This device's standing in the vault's sync group: whether it is an active member, the
// check that adds it to the roster or refuses it, the stale mark, starting a group of one,
// adopting a group another device let it into, and clearing every setting of a group.
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/group/member_records.hpp"
#include "sync/records/sync_clock.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr const char* kNotInGroupText =
    "This device is not in the sync group: ask to join from here, then approve it on a device that is.";
inline constexpr const char* kRemovedSelfText = "This device was removed from sync. Ask to join again, or start sync fresh.";
inline constexpr const char* kSyncNotOnText = "Sync is not on for this device.";
inline constexpr const char* kOtherKeyText = "This device's id is listed with another key. Start sync fresh, or ask to join.";

// Whether `sync_stale` names the SHA-256 of the current group key (none: false).
bool sync_stale_mark(vault::Vault& vault, db::Db& db);

// A group key, not stale, and the roster lists this device with its current key, not removed.
bool device_in_group(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity);

// Succeeds for an active member; adds a device the roster does not list yet (marking a
// same-named live member as replaced by it); fails with kNotInGroupText, kRemovedSelfText or
// kOtherKeyText.
void membership_check(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity,
                      const std::string& name);

// Deletes sync_epoch, sync_roster, sync_rotation, sync_outbox, sync_stale and the join denial.
void sync_group_settings_clear(db::Db& db);

// A new random group key and a roster of this device alone.
void group_start(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity,
                 const std::string& name);

// The gate, a clean slate, the arrived key and roster, then membership_check.
void group_adopt(vault::Vault& vault, db::Db& db, DeviceFiles& files, const DeviceIdentity& identity, const core::Key& key,
                 const std::vector<Member>& roster, const std::string& name);

}  // namespace ovik::sync
