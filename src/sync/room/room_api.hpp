#pragma once
// The relay room as the rest of sync sees it: one process-wide state behind one mutex, its
// snapshot for the direct-sync status, the stops the direct link and the stop-all path call,
// and the check that opens the room when some member can only be reached through the relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "sync/peer/live_run.hpp"

namespace ovik::sync {

struct RoomSessionEntry {
    std::optional<std::string> peer_device;  // set once the live session knows its peer
    std::string peer_name;
    LiveStop stop;
    std::uint64_t id = 0;
};

// Held for one short step only: never across network work, a sleep or a live session.
struct RoomState {
    std::mutex mu;
    std::vector<RoomSessionEntry> sessions;  // in start order
    std::optional<std::string> room_vault;   // set exactly while a room task runs
    std::optional<std::string> last_note;
    LiveStop room_stop;
    std::uint64_t next_session_id = 1;
    std::int64_t not_before = 0;  // Unix ms before which an unforced check opens nothing
    bool hosting = false;
};

struct RoomSnapshot {
    std::string room = "off";                                // "connected", "waiting", "off", "error"
    std::vector<std::pair<std::string, std::string>> peers;  // (device id, name) of identified sessions
    std::optional<std::string> note;
};

RoomSnapshot room_status(RoomState& state);
// Ends every room session with `device`: the direct link serves it now.
void room_stop_device(RoomState& state, const std::string& device);
// Ends the room task and every room session.
void room_stop_all(RoomState& state);

// A roster member other than this device, neither removed nor replaced.
struct RoomCandidate {
    std::string device;
    bool fresh_record = false;  // a direct endpoint record younger than 30 days
};

// What the room derives from the open vault's group key each time its task starts.
struct RoomKeys {
    std::string secret;   // the room key, 64 lower-case hex characters
    std::string room_id;  // 32 hex characters of SHA-256 over the secret's text
    std::string group;    // the group id every record received over the room gets
    std::string device;   // this device's id
};

// The waits of the room (tests shorten them).
struct RoomTiming {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds first_message{15'000};
    std::chrono::milliseconds control_wait{5'000};
    std::int64_t idle_ms = 120'000;  // on the room clock
    std::chrono::milliseconds rehost_pause{2'000};
    std::chrono::milliseconds watcher{250};
    std::chrono::milliseconds ping{30'000};
    // The pause after "replaced": uniformly 2,000 to 7,999 ms unless set.
    std::function<std::chrono::milliseconds()> replaced_pause;
};

// What the room needs of the application. Functions marked blocking run on the blocking pool;
// a failure is thrown as its text. Every reference outlives the runtime.
struct RoomCtx {
    core::Runtime& rt;
    RoomState& state;
    // Runs a live session over a room link.
    LiveRun live_run;
    // The open vault's identity (its data root); nothing while no vault is open.
    std::function<std::optional<std::string>()> vault_identity;
    // Blocking: sync is on for the open vault, the gate is open, a context can be built and
    // this device is a member of the group.
    std::function<bool()> may_open;
    // Blocking: a stored account session that has not ended.
    std::function<bool()> signed_in;
    // Blocking: the candidates, with their endpoint-record marks; a roster failure throws.
    std::function<std::vector<RoomCandidate>()> candidates;
    // Whether the device is live over the direct link; the last direct dial to it (Unix ms).
    std::function<bool(const std::string& device)> direct_live;
    std::function<std::optional<std::int64_t>(const std::string& device)> direct_dial_last;
    // Blocking: the room's keys (context, sync key, gate, derivation).
    std::function<RoomKeys()> keys;
    // Blocking: the account's access token for the relay; throws the account's word.
    std::function<std::string()> token;
    // The relay's WebSocket base, without trailing slashes.
    std::function<std::string()> relay_base;
    // Raises `sync://direct`.
    std::function<void()> raise_direct;
    // Unix ms.
    std::function<std::int64_t()> now_ms;
    RoomTiming timing;
};

// Opens the room when it is needed and none is open (`force`: also within the pause after a
// failure). Blocking; the room itself runs as a task on the runtime.
void sync_room_check(const RoomCtx& ctx, std::int64_t now, bool force);

}  // namespace ovik::sync
