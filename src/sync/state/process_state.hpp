#pragma once
// The process-wide sync state, one managed object: the device file's lock and seq counters,
// the pictures sync wrote, waits for and was asked for, the pairing codes of this run, the
// mailbox lock, the relay, the rounds' schedule and the seams later parts of sync fill. (Each
// vault's sync lock lives in VaultSyncLocks, which the save recorder shares.)
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/hook_list.hpp"
#include "sync/control/pair_tables.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/direct/direct_state.hpp"
#include "sync/lobby/lobby_state.hpp"
#include "sync/peer/live_run.hpp"
#include "sync/pictures/pics_registers.hpp"
#include "sync/pictures/pics_written.hpp"
#include "sync/relay/relay_open.hpp"
#include "sync/room/room_api.hpp"
#include "sync/state/live_channels.hpp"
#include "sync/state/live_pending.hpp"
#include "sync/state/live_unsent.hpp"
#include "sync/state/round_seams.hpp"
#include "sync/state/sync_schedule.hpp"

namespace ovik::sync {

class ScheduleLoop;

class SyncState {
public:
    static constexpr std::string_view state_key = "sync";
    DeviceFiles devices;
    PicsWritten pics;
    PicsPending pics_pending;
    PicsRequested pics_requested;
    PairTables pairing;
    // `sync_lock`: serialises all mailbox work of the process, every mailbox command and round.
    std::mutex sync_lock;
    // The account lobby's asks, answers and published views of this run.
    LobbyLists lobby;
    // Wakes the sync schedule loop for a round; empty until the loop registers itself.
    core::HookList worker_wake;
    // Turning sync off: what else stops with sync (direct sync).
    core::HookList sync_off;
    // The relay of the signed-in account, set by the application; empty: the sync folder only.
    RelayOpen relay;
    // The notes rounds: the schedule they share, the steps later parts fill, and whether a
    // round holds `sync_lock` now (the exit path waits for it).
    SyncSchedule schedule;
    RoundSeams round;
    std::atomic<bool> round_busy{false};
    // The schedule loop, once the application made it; it starts on the first worker_wake.
    std::shared_ptr<ScheduleLoop> loop;
    // Runs a live session over a link (the direct link's and the relay room's); set by the
    // application, empty until then (a link then ends at once).
    LiveRun live_run;
    // Direct sync: the worker, its sessions' tables and what it calls of the stack.
    DirectSync direct;
    // The live sessions: their save channels, what each still expects from its peer, and how
    // many run (the schedule loop skips its idle checks while one does).
    LiveChannels live_channels;
    LivePending live_pending;
    std::atomic<int> live_sessions{0};
    // Items too large for a live link, left to the change notes.
    LiveUnsent live_unsent;
    // The relay room: its sessions, note and pause.
    RoomState room;
};

}  // namespace ovik::sync
