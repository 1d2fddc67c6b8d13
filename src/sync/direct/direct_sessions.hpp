#pragma once
// The direct link's sessions: dialling a peer's endpoint, admitting incoming connections, the
// process-wide table of sessions (one per peer, the tie-break between two connections of one
// pair), the note the page reads and the devices whose session ended on its own. Each session
// runs the live session over a `DirectLink` through `SyncState::live_run`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/peer/live_run.hpp"

namespace ovik::sync {

inline constexpr std::string_view kDirectAlpn = "qel-sync/1";

struct DirectSessionEntry;  // one peer's connection, its stop flag, dialler id and generation

// The process-wide tables, each behind its own mutex, none held with another.
struct DirectTables {
    std::mutex sessions_lock;
    std::map<platform::quic::EndpointId, std::shared_ptr<DirectSessionEntry>> sessions;
    std::uint64_t generation = 0;
    std::mutex note_lock;
    std::optional<std::string> note;
    std::mutex ended_lock;
    std::map<std::string, std::int64_t> ended;  // device id -> Unix ms its session ended on its own
    // When a failure of an unproven connection was last logged (steady ms), so a crowd of
    // strangers writes one line a minute at most.
    std::atomic<std::int64_t> stranger_logged_ms{-1};
};

inline constexpr std::size_t kDirectSessionCap = 8;

// What sessions need of the application; every reference outlives the runtime.
struct DirectCtx {
    core::Runtime& rt;
    DirectTables& tables;
    LiveRun live_run;
    // This device's endpoint id while the worker runs, else nothing (the session then ends).
    std::function<std::optional<platform::quic::EndpointId>()> own_id;
    // Raises `sync://direct`.
    std::function<void()> raise_direct;
    // Ends any relay-room session with this device: a direct session takes over.
    std::function<void(const std::string& device)> room_stop_device;
    // Whether an unproven incoming connection's key is a member's published endpoint (its
    // failures may then touch the note and log). Called on the runtime's threads: it must not
    // block (a look-up in memory).
    std::function<bool(const platform::quic::EndpointId&)> known_endpoint;
    // The open vault's group keys, or nothing when it is not in a group; blocking (vault and
    // database reads): called on the blocking pool. An incoming connection's first record must
    // open under them before it takes a session slot.
    std::function<std::optional<SyncGroupKeys>()> group_keys;
    // How long the accepting side waits for the dialler's stream.
    std::chrono::milliseconds stream_limit{20'000};
    // The largest frame a session sends: what the other side reads. Smaller only in tests.
    std::size_t frame_limit = kFrameLimit;
};

struct PeerAddr {
    platform::quic::EndpointId id{};
    std::vector<platform::quic::UdpAddr> addrs;
};

// Accepts until the endpoint closes; each connection is admitted as its own task.
core::Task<void> direct_accept_loop(DirectCtx ctx, std::shared_ptr<platform::quic::Endpoint> endpoint);

// Admits one incoming connection: nothing is sent to it until its first record opens under the
// group keys as a hello; then it takes a session slot and runs the session.
core::Task<void> direct_accept_one(DirectCtx ctx, std::shared_ptr<platform::quic::Connection> conn);

// Dials one peer (20 s) and runs the session when it answers; failures are logged only.
core::Task<void> direct_dial(DirectCtx ctx, std::shared_ptr<platform::quic::Endpoint> endpoint, PeerAddr peer,
                             std::string device);

// Sets every session's stop flag and closes its connection with "stopped".
void direct_sessions_stop_all(DirectTables& tables);

// The identified peers (device id, name), in table order.
std::vector<std::pair<std::string, std::string>> direct_peers(DirectTables& tables);
bool direct_live(DirectTables& tables, const std::string& device);

std::optional<std::string> direct_note_get(DirectTables& tables);
void direct_note_set(DirectTables& tables, std::optional<std::string> note);

// Removes ended entries at least `window_ms` old and answers the devices that remain.
std::vector<std::string> direct_ended_recent(DirectTables& tables, std::int64_t now_ms, std::int64_t window_ms);

}  // namespace ovik::sync
