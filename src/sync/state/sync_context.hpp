#pragma once
// This device's identity for the open vault, from the process's device files: what every sync
// step above the state asks first.
#include <string>

#include "db/data_root.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/state/process_state.hpp"

namespace ovik::sync {

// This device's identity for the open vault (made when missing); "the vault is not open".
DeviceIdentity sync_context_get(SyncState& state, const db::DataRoot& root);
// The same, made under `id` (device_slot_claim).
DeviceIdentity sync_context_claim(SyncState& state, const db::DataRoot& root, const std::string& id);

}  // namespace ovik::sync
