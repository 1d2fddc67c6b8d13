#pragma once
// Router port mapping: one mapping at a time by UPnP IGD, else PCP or NAT-PMP, its removal and
// renewal, and the IPv6 pinholes of the host's task. Nothing is cached between calls: every step
// searches for the gateway afresh. Every exchange with the router runs on the runtime (its
// sockets, timers and the HTTP engine), none on the blocking pool, and each ends at once when
// the runtime's stop fires: a quit never waits for a router.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "multiplayer/portmap/map_record.hpp"
#include "multiplayer/portmap/pcp_exchange.hpp"
#include "multiplayer/portmap/upnp_client.hpp"

namespace ovik::multiplayer {

// A granted mapping and the router's outside address, when it gave one.
struct MapGrant {
    MapRecord record;
    std::optional<std::string> external_ip;
};

// What the mapping asks of the machine and the network; tests inject each.
struct PortMapConfig {
    // The outbound address (`local_ip_probe`); an IPv6 answer counts as none.
    std::function<std::optional<boost::asio::ip::address>()> ipv4_probe;
    std::function<std::optional<boost::asio::ip::address_v6>()> ipv6_probe;  // `interface_addresses`
    std::optional<std::string> ssdp_interface;  // the search socket's address in place of the probe's
    std::uint16_t gateway_port = pcp::kServerPort;
    int search_ms = 3000;
    pcp::Timeouts timeouts;
};
PortMapConfig default_port_map_config();

class PortMapping {
public:
    explicit PortMapping(core::HttpEngine& http, PortMapConfig config = default_port_map_config());

    upnp::SearchOptions upnp_search_options() const;

    // The whole routine: UPnP first, then PCP/NAT-PMP; both texts joined by "; " when both fail.
    core::Task<MapGrant> portmap_task(std::uint16_t port, Proto proto);
    core::Task<MapGrant> portmap_upnp(boost::asio::ip::address_v4 local, std::uint16_t port, Proto proto);
    core::Task<MapGrant> portmap_pcp_natpmp(boost::asio::ip::address_v4 local, std::uint16_t port, Proto proto);
    core::Task<void> portmap_delete(MapRecord record);
    // The renewal for another lease; the caller's record is left as it is.
    core::Task<void> portmap_description(MapRecord record);

    // The pinhole's id, or none (the reason is dropped).
    core::Task<std::optional<std::uint16_t>> portmap_pinhole_add(std::uint16_t port);
    core::Task<void> portmap_pinhole_update(std::uint16_t id);
    core::Task<void> portmap_pinhole_remove(std::uint16_t id);

    std::optional<boost::asio::ip::address_v6> global_ipv6() const { return config_.ipv6_probe(); }

private:
    upnp::Net net() const { return upnp::Net{http_, http_.runtime().stop_token()}; }
    core::HttpEngine& http_;
    PortMapConfig config_;
};

}  // namespace ovik::multiplayer
