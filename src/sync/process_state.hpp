#pragma once
// The process-wide sync state, one managed object: the device file's lock and seq counters,
// the pictures sync wrote itself and the pairing codes of this run. (Each vault's sync lock
// lives in VaultSyncLocks, which the save recorder shares.)
#include <string_view>

#include "sync/control/pair_tables.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/pics_written.hpp"

namespace ovik::sync {

class SyncState {
public:
    static constexpr std::string_view state_key = "sync";
    DeviceFiles devices;
    PicsWritten pics;
    PairTables pairing;
};

}  // namespace ovik::sync
