#pragma once
// The process-wide sync state, one managed object: the device file's lock and seq counters,
// and the pictures sync wrote itself. (Each vault's sync lock lives in VaultSyncLocks, which
// the save recorder shares.)
#include <string_view>

#include "sync/devices/device_file.hpp"
#include "sync/pics_written.hpp"
#include "sync/pictures/pics_registers.hpp"

namespace ovik::sync {

class SyncState {
public:
    static constexpr std::string_view state_key = "sync";
    DeviceFiles devices;
    PicsWritten pics;
    PicsPending pics_pending;
    PicsRequested pics_requested;
};

}  // namespace ovik::sync
