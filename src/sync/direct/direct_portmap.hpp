#pragma once
// The direct endpoint's UDP port and its router mapping: the stored port, the mapping kept in
// `udp_map` of the device file while it exists, its renewal while the worker runs, and the
// release at start of a mapping an earlier run left behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "multiplayer/portmap/map_record.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/direct/direct_state.hpp"

namespace ovik::sync {

inline constexpr std::uint16_t kDirectPortLow = 49152;
inline constexpr std::chrono::seconds kDirectRenewPeriod{1800};

// The stored `udp_port` when it is a whole number from 49152 to 65535 and no fresh one is
// wanted; else a new random one from that range, stored first (the store's failure is thrown).
std::uint16_t direct_udp_port(DeviceFiles& files, const std::filesystem::path& app_data, bool fresh);

// Removes `udp_map`; the outcome is not looked at.
void udp_map_clear(DeviceFiles& files, const std::filesystem::path& app_data);

// Renews the mapping every `period` until aborted or the runtime stops; failures are logged.
std::shared_ptr<DirectRenewal> direct_portmap_renew_start(core::Runtime& rt, const DirectOps& ops, multiplayer::MapRecord record,
                                                          std::chrono::milliseconds period = kDirectRenewPeriod);
void direct_renewal_abort(const std::shared_ptr<DirectRenewal>& renewal);

// At application start: a mapping `udp_map` still names is deleted in the background (and the
// key removed once that worked); the release flag is set meanwhile.
void sync_direct_portmap_release(core::Runtime& rt, DirectSync& direct, DeviceFiles& files, std::filesystem::path app_data);

// The router calls of DirectOps on the port-mapping service, for UDP.
void direct_ops_router(DirectOps& ops, core::HttpEngine& http,
                       multiplayer::PortMapConfig config = multiplayer::default_port_map_config());

}  // namespace ovik::sync
