#pragma once
// Router port mapping for a directly hosted table, behind a mapper interface. The program's
// mapper maps nothing yet (the router protocols come with the connectivity work), so
// `openPort` leaves `map` null; tests script a mapper to drive the state and its events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"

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

// A granted mapping as the mapper describes it (written to the page as it stands).
struct MapGrant {
    nlohmann::ordered_json record;  // {via, gateway, local_ip, internal_port, external_port, nonce, lease, proto}
    std::optional<std::string> external_ip;
};

class PortMapper {
public:
    virtual ~PortMapper() = default;
    // False: this mapper cannot map, and no mapping is tried.
    virtual bool available() const = 0;
    // The grant, or ovik::Error with the failures' text.
    virtual core::Task<MapGrant> map(std::uint16_t port) = 0;
    virtual core::Task<void> renew(const nlohmann::ordered_json& record) = 0;
    virtual core::Task<void> remove(const nlohmann::ordered_json& record) = 0;
};

// The program's mapper until the router protocols exist: unavailable.
std::shared_ptr<PortMapper> no_port_mapper();

struct PortMapState {
    std::mutex mu;
    std::optional<MapStatus> status;
    std::optional<nlohmann::ordered_json> record;
    std::optional<std::uint16_t> pinhole;
    std::shared_ptr<std::function<void()>> abort;  // ends the mapping task
    std::shared_ptr<PortMapper> mapper;
};

// Starts the mapping task for `port` (when the mapper is available).
void portmap_start(core::Runtime& rt, std::uint16_t port, const std::shared_ptr<PortMapState>& map,
                   const std::shared_ptr<HostState>& host, std::chrono::seconds renew_every = std::chrono::seconds(1800));

// Deletes a mapping the teardown handed out; logs a failure. Never fails.
core::Task<void> portmap_pinhole_delete(std::shared_ptr<PortMapper> mapper, std::optional<nlohmann::ordered_json> record,
                                        std::optional<std::uint16_t> pinhole);

}  // namespace ovik::multiplayer
