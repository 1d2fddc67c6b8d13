#pragma once
// Router port mapping for a directly hosted table, behind a mapper interface: the task opens an
// IPv6 pinhole and an IPv4 mapping, reports them, and renews both until the host stops it.
// Tests script a mapper to drive the state and its events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "multiplayer/portmap/port_mapping.hpp"

namespace ovik::multiplayer {

class HostState;

struct MapStatus {
    std::string state;  // "trying", "open", "failed"
    std::string via;
    std::optional<std::string> external_ip;
    std::optional<std::uint16_t> external_port;
    std::optional<std::string> error;
};
void to_json(nlohmann::ordered_json& j, const MapStatus& s);

class PortMapper {
public:
    virtual ~PortMapper() = default;
    // False: this mapper cannot map, and no mapping is tried.
    virtual bool available() const = 0;
    // The grant, or ovik::Error with the failures' text.
    virtual core::Task<MapGrant> map(std::uint16_t port) = 0;
    virtual core::Task<void> renew(MapRecord record) = 0;
    virtual core::Task<void> remove(MapRecord record) = 0;
    // The IPv6 pinhole's id, or none; its renewal and removal fail with ovik::Error.
    virtual core::Task<std::optional<std::uint16_t>> add_pinhole(std::uint16_t) { co_return std::nullopt; }
    virtual core::Task<void> renew_pinhole(std::uint16_t) { co_return; }
    virtual core::Task<void> remove_pinhole(std::uint16_t) { co_return; }
};

// A mapper that maps nothing (a start without a router to ask).
std::shared_ptr<PortMapper> no_port_mapper();
// The program's mapper: the router, over UPnP IGD, else PCP or NAT-PMP, for TCP.
std::shared_ptr<PortMapper> router_port_mapper(core::HttpEngine& http, PortMapConfig config = default_port_map_config());

struct PortMapState {
    std::mutex mu;
    std::optional<MapStatus> status;
    std::optional<MapRecord> record;
    std::optional<std::uint16_t> pinhole;
    std::shared_ptr<std::function<void()>> abort;  // ends the mapping task
    std::shared_ptr<PortMapper> mapper;
};

// Starts the mapping task for `port` (when the mapper is available).
void portmap_start(core::Runtime& rt, std::uint16_t port, const std::shared_ptr<PortMapState>& map,
                   const std::shared_ptr<HostState>& host, std::chrono::milliseconds renew_every = std::chrono::seconds(1800));

// Deletes the mapping and the pinhole the teardown handed out; logs a failure. Never fails.
core::Task<void> portmap_pinhole_delete(std::shared_ptr<PortMapper> mapper, std::optional<MapRecord> record,
                                        std::optional<std::uint16_t> pinhole);

}  // namespace ovik::multiplayer
