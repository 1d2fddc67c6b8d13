/*
 * Opens, renews and removes router mappings over three protocols, and does the same for IPv6
 * pinholes over UPnP. A new mapping is tried over UPnP first and then over PCP, with NAT-PMP used
 * only when the PCP exchange reports a fall back. The MapRecord in the grant carries what later
 * calls need: its `via` picks the protocol for removal and renewal, and its ports, addresses and
 * nonce identify the mapping. The object itself holds only its configuration and a reference to
 * the HTTP engine, which must outlive it.
 */
#include "multiplayer/portmap/port_mapping.hpp"

#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "multiplayer/portmap/natpmp_client.hpp"
#include "platform/net_probe.hpp"

namespace ovik::multiplayer {

namespace {

// The lifetime in seconds asked of each protocol. It is twice the default renewal period of
// portmap_start (1800 s), so changing one calls for a look at the other.
constexpr std::uint32_t kLease = 3600;

std::optional<boost::asio::ip::address_v4> lan_v4(const PortMapConfig& c) {
    auto a = c.ipv4_probe();
    if (!a || !a->is_v4()) return std::nullopt;
    return a->to_v4();
}

}  // namespace

PortMapConfig default_port_map_config() {
    PortMapConfig c;
    c.ipv4_probe = []() -> std::optional<boost::asio::ip::address> {
        if (auto a = platform::local_ip_probe()) return boost::asio::ip::address(*a);
        return std::nullopt;
    };
    c.ipv6_probe = [] { return platform::interface_addresses(); };
    return c;
}

// Only empty probes are filled in, because calling an empty std::function throws; injected probes
// and the other settings stay as given.
PortMapping::PortMapping(core::HttpEngine& http, PortMapConfig config) : http_(http), config_(std::move(config)) {
    auto d = default_port_map_config();
    if (!config_.ipv4_probe) config_.ipv4_probe = d.ipv4_probe;
    if (!config_.ipv6_probe) config_.ipv6_probe = d.ipv6_probe;
}

// A configured interface wins over the LAN address. With neither, multicast_if keeps the default
// of SearchOptions.
upnp::SearchOptions PortMapping::upnp_search_options() const {
    upnp::SearchOptions o;
    o.delay_ms = config_.search_ms;
    if (config_.ssdp_interface)
        o.multicast_if = *config_.ssdp_interface;
    else if (auto a = lan_v4(config_))
        o.multicast_if = a->to_string();
    return o;
}

core::Task<MapGrant> PortMapping::portmap_task(std::uint16_t port, Proto proto) {
    const auto local = lan_v4(config_);
    // Both protocols need the LAN address as the mapping's target, so nothing is sent without one.
    if (!local) throw Error("no LAN address");
    std::string upnp_text;
    try {
        auto task = portmap_upnp(*local, port, proto);
        co_return co_await std::move(task);
    } catch (const Error& e) {
        // The text is copied out because the exception ends with its handler, and the second try
        // has to sit outside the handler since co_await is not allowed inside one.
        upnp_text = e.what();
    }
    try {
        auto task = portmap_pcp_natpmp(*local, port, proto);
        co_return co_await std::move(task);
    } catch (const Error& e) {
        throw Error(upnp_text + "; " + e.what());
    }
}

core::Task<MapGrant> PortMapping::portmap_upnp(boost::asio::ip::address_v4 local, std::uint16_t port, Proto proto) {
    const upnp::Net n = net();
    try {
        auto searching = upnp::search(n, upnp_search_options());
        const upnp::Gateway gw = co_await std::move(searching);
        upnp::AddMapping m{port, port, local.to_string(), proto, kLease};
        std::uint16_t external = port;
        std::uint32_t lease = kLease;
        // Holds the refusal code past the catch block, so the retries that need co_await can run
        // after it; 0 means the first request succeeded.
        int refused = 0;
        try {
            auto adding = upnp::add_port_mapping(n, gw, m);
            co_await std::move(adding);
        } catch (const upnp::UpnpError& e) {
            // Only these two refusals have a second form of the request worth sending; every other
            // one is rethrown.
            if (e.code() != upnp::kConflictInMappingEntry && e.code() != upnp::kOnlyPermanentLeases) throw;
            refused = e.code();
        }
        // The wanted external port is taken, so the router picks one. If 5000 is in use and it
        // answers 5001, the record holds internal port 5000 and external port 5001.
        if (refused == upnp::kConflictInMappingEntry) {
            auto adding = upnp::add_any_port_mapping(n, gw, m);
            external = co_await std::move(adding);
        } else if (refused == upnp::kOnlyPermanentLeases) {
            // Lease 0 asks for a mapping that does not expire. The local `lease` changes along
            // with the request so that the record shows what was granted.
            m.lease = lease = 0;
            auto adding = upnp::add_port_mapping(n, gw, m);
            co_await std::move(adding);
        }
        MapGrant g;
        std::optional<std::string> outside;
        try {
            auto asking = upnp::external_ip(n, gw);
            outside = co_await std::move(asking);
        } catch (const upnp::UpnpError&) {
            // An unknown outside address does not fail the mapping.
        }
        if (outside) {
            boost::system::error_code ec;
            // Text that does not parse as an address counts as no address, and the mapping still
            // succeeds.
            const auto ip = boost::asio::ip::make_address(*outside, ec);
            if (!ec) g.external_ip = ip.to_string();
        }
        g.record = MapRecord{"upnp", gw.address, local.to_string(), port, external, std::nullopt, lease, proto};
        co_return g;
    } catch (const Error& e) {
        throw Error(std::string("upnp: ") + e.what());
    }
}

core::Task<MapGrant> PortMapping::portmap_pcp_natpmp(boost::asio::ip::address_v4 local, std::uint16_t port, Proto proto) {
    const auto gateway = pcp_gateway(local);
    if (port == 0) throw Error("port 0");
    pcp::MapRequest req;
    // The nonce is kept in the record because portmap_delete has to send the same one to name this
    // mapping.
    req.nonce = pcp::random_nonce();
    req.proto = proto;
    req.client = local;
    req.internal_port = port;
    req.suggested_port = port;
    req.lifetime = kLease;
    pcp::Answer answer;
    try {
        auto task = pcp::map_exchange(req, gateway, config_.gateway_port, config_.timeouts, net().stop);
        answer = co_await std::move(task);
    } catch (const Error& e) {
        throw Error(std::string("pcp/nat-pmp: ") + e.what());
    }
    // A refusal comes from a gateway that does speak PCP, so NAT-PMP is not tried after it. A
    // timeout has already thrown above, which leaves FallBack as the way to the NAT-PMP part.
    if (answer.kind == pcp::Answer::Kind::Refused) throw Error("pcp/nat-pmp: " + pcp::result_text(answer.result));
    if (answer.kind == pcp::Answer::Kind::Granted) {
        MapGrant g;
        // The external port and lifetime are the gateway's, not the ones asked for: a request for
        // port 5000 and 3600 s may be granted as port 6000 and 1800 s.
        g.record = MapRecord{"pcp", gateway.to_string(), local.to_string(), port, answer.external_port, req.nonce, answer.lifetime,
                             proto};
        // An all-zero address means the gateway named none, so external_ip stays empty instead of
        // showing 0.0.0.0.
        if (!answer.external_ip.is_unspecified()) {
            auto ip = answer.external_ip;
            if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
            g.external_ip = ip.to_string();
        }
        co_return g;
    }
    // The gateway speaks no PCP: NAT-PMP.
    const auto stop = net().stop;
    natpmp::Grant grant;
    try {
        auto task = natpmp::map(gateway, config_.gateway_port, proto, port, port, kLease, config_.timeouts, stop);
        grant = co_await std::move(task);
    } catch (const Error& e) {
        throw Error(std::string("pcp/nat-pmp: ") + e.what());
    }
    MapGrant g;
    g.record = MapRecord{"natpmp", gateway.to_string(), local.to_string(), port, grant.external_port, std::nullopt,
                         grant.lifetime, proto};
    try {
        auto task = natpmp::public_address(gateway, config_.gateway_port, config_.timeouts, stop);
        const auto outside = co_await std::move(task);
        g.external_ip = outside.to_string();
    } catch (const Error&) {
        // Its failure only leaves the outside address empty.
    }
    co_return g;
}

// The record is taken by value, so the coroutine owns it across its suspensions. UPnP names the
// mapping by external port, NAT-PMP by internal port, and PCP by nonce, client address and
// internal port.
core::Task<void> PortMapping::portmap_delete(MapRecord r) {
    // Runs first, so a throw here ends the removal before anything is sent.
    check_removable(r);
    const upnp::Net n = net();
    if (r.via == "upnp") {
        auto searching = upnp::search(n, upnp_search_options());
        const upnp::Gateway gw = co_await std::move(searching);
        auto deleting = upnp::delete_port_mapping(n, gw, r.external_port, r.proto);
        co_await std::move(deleting);
        co_return;
    }
    boost::system::error_code ec;
    const auto gateway = boost::asio::ip::make_address(r.gateway, ec);
    if (r.via == "natpmp") {
        if (!gateway.is_v4()) throw Error("NAT-PMP speaks IPv4 only");
        // External port 0 with lifetime 0 is the NAT-PMP form of a delete for this internal port.
        auto deleting = natpmp::map(gateway.to_v4(), config_.gateway_port, r.proto, r.internal_port, 0, 0, config_.timeouts, n.stop);
        co_await std::move(deleting);
        co_return;
    }
    // Any other `via` takes the PCP path, where deleting is the same MAP request with lifetime 0.
    pcp::MapRequest req;
    req.nonce = *r.nonce;
    req.proto = r.proto;
    req.client = boost::asio::ip::make_address(r.local_ip);
    req.internal_port = r.internal_port;
    req.suggested_port = 0;
    req.lifetime = 0;
    auto task = pcp::map_exchange(req, gateway, config_.gateway_port, config_.timeouts, n.stop);
    const auto answer = co_await std::move(task);
    if (answer.kind == pcp::Answer::Kind::Refused) throw Error(pcp::result_text(answer.result));
    if (answer.kind == pcp::Answer::Kind::FallBack) throw Error("the gateway speaks no PCP");
}

// Renewing means asking for the mapping again. A record that check_renewable turns down ends the
// call without error and without traffic.
core::Task<void> PortMapping::portmap_description(MapRecord r) {
    if (!check_renewable(r)) co_return;
    const auto local = boost::asio::ip::make_address_v4(r.local_ip);
    if (r.via == "upnp") {
        const upnp::Net n = net();
        auto searching = upnp::search(n, upnp_search_options());
        const upnp::Gateway gw = co_await std::move(searching);
        // The external port comes first here: a record with external 5001 and internal 5000 renews
        // 5001 to 5000. Unlike the first mapping, a conflict gets no second try and reaches the
        // caller.
        auto adding = upnp::add_port_mapping(n, gw, upnp::AddMapping{r.external_port, r.internal_port, local.to_string(), r.proto, kLease});
        co_await std::move(adding);
        co_return;
    }
    auto task = portmap_pcp_natpmp(local, r.internal_port, r.proto);
    co_await std::move(task);
}

// A missing IPv6 address, a gateway without the firewall service and an Error all give the same
// empty result, so a caller cannot tell them apart.
core::Task<std::optional<std::uint16_t>> PortMapping::portmap_pinhole_add(std::uint16_t port) {
    const auto v6 = config_.ipv6_probe();
    if (!v6) co_return std::nullopt;
    const upnp::Net n = net();
    try {
        auto searching = upnp::search(n, upnp_search_options());
        const upnp::Gateway gw = co_await std::move(searching);
        if (!gw.has_ipv6_firewall()) co_return std::nullopt;
        auto adding = upnp::add_pinhole(n, gw, v6->to_string(), port, Proto::Tcp, kLease);
        co_return co_await std::move(adding);
    } catch (const Error&) {
        co_return std::nullopt;
    }
}

// Sets the pinhole's lease to a full kLease again. Here and in the removal, errors reach the
// caller, unlike in portmap_pinhole_add.
core::Task<void> PortMapping::portmap_pinhole_update(std::uint16_t id) {
    const upnp::Net n = net();
    auto searching = upnp::search(n, upnp_search_options());
    const upnp::Gateway gw = co_await std::move(searching);
    auto updating = upnp::update_pinhole(n, gw, id, kLease);
    co_await std::move(updating);
}

core::Task<void> PortMapping::portmap_pinhole_remove(std::uint16_t id) {
    const upnp::Net n = net();
    auto searching = upnp::search(n, upnp_search_options());
    const upnp::Gateway gw = co_await std::move(searching);
    auto removing = upnp::delete_pinhole(n, gw, id);
    co_await std::move(removing);
}

}  // namespace ovik::multiplayer
