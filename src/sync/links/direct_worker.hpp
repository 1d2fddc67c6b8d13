#pragma once
// The control side of direct sync: starting the one endpoint of the process for the open vault
// (its key, port, router mapping and own endpoint record), stopping it, stopping every session,
// and the dial passes over the members whose records are fresh.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/direct/direct_state.hpp"
#include "sync/state/process_state.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr std::int64_t kDialGapMs = 120'000;
inline constexpr std::int64_t kRedialWindowMs = 600'000;
inline constexpr const char* kDirectStartStopped = "starting direct sync stopped";

// What the worker needs of the application. The references outlive the runtime.
struct DirectEnv {
    core::Runtime& rt;
    SyncState& state;
    vault::Vault& vault;
    db::Db& db;
    const db::DataRoot& root;
    std::filesystem::path app_data;
    std::function<void(std::string_view event)> emit;  // raises an event with no payload
};

// Starts the worker for the open vault unless it runs for it already, sync is off for the
// vault or this device is not a member. Blocks for the binds and throws their failure; the
// router is asked for a mapping in the background, which joins the worker when it is granted
// (raising `sync://direct` again, and waking the schedule loop when it adds an outside address).
void direct_sync_start(const DirectEnv& env);
// direct_sync_start; an unexpected failure reads kDirectStartStopped.
void direct_sync_ensure(const DirectEnv& env);
// Stops every session and the worker; with `wait` until the endpoint is closed and the mapping
// deleted, else in the background.
void direct_sync_close(const DirectEnv& env, bool wait);
// Stops every relay-room session and every direct session; the worker runs on.
void sync_direct_stop_all(DirectSync& direct);

// Dials the fresh candidates not linked now and not dialled in the last 120 s; with `only`,
// just those devices. Returns at once: each dial is its own task.
void direct_dial_pass(const DirectEnv& env, const DeviceIdentity& identity, std::int64_t now,
                      const std::optional<std::vector<std::string>>& only = std::nullopt);
// Dials again the devices whose session ended on its own in the last 10 minutes.
void direct_redial_ended(const DirectEnv& env, std::int64_t now);
// When the device was last dialled (Unix ms), if ever.
std::optional<std::int64_t> direct_dial_last(DirectSync& direct, const std::string& device);

// The running worker's own record (`at` 0), or none.
std::optional<Addr> direct_endpoint_snapshot(DirectSync& direct);

// The addresses of the own record: `OVIK_SYNC_DIRECT_ADDRS` (comma-separated IPs) in place of
// the probed LAN and IPv6 addresses, each with `port`.
std::vector<std::string> direct_own_addrs(const DirectOps& ops, std::uint16_t port);

}  // namespace ovik::sync
