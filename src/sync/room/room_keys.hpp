#pragma once
// What every device of a group computes alike for the relay room, and whom the room serves.
#include <string>
#include <vector>

#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/group/member_records.hpp"
#include "sync/room/room_api.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// The room's secret, id and group id from the open vault's group key, through the gate.
// "Sync is off for this vault." without a key; the gate's and derivation's texts.
RoomKeys room_keys_of(vault::Vault& vault, db::Db& db, const DeviceIdentity& me);

// The roster's other devices that are neither removed nor replaced, marked when `fresh` (the
// devices with a recent direct endpoint record) holds them.
std::vector<RoomCandidate> room_candidates_of(const std::vector<Member>& roster, const std::string& me,
                                              const std::vector<std::string>& fresh);

}  // namespace ovik::sync
