#pragma once
// The process-wide sync state, one managed object: the device file's lock and seq counters,
// the pictures sync wrote itself, the pairing codes of this run, the mailbox lock and the
// schedule loop's wake. (Each vault's sync lock lives in VaultSyncLocks, which the save
// recorder shares.)
#include <mutex>
#include <string_view>

#include "core/hook_list.hpp"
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
    // `sync_lock`: serialises all mailbox work of the process, every mailbox command and round.
    std::mutex sync_lock;
    // Wakes the sync schedule loop for a round; empty until the loop registers itself.
    core::HookList worker_wake;
};

}  // namespace ovik::sync
