#pragma once
// The UPnP IGD client: one gateway search and the SOAP actions of the WAN connection and IPv6
// firewall services. The search is an SSDP exchange on the runtime, the description and every
// action go through the one HTTP engine, and miniupnpc reads the description and the answers
// and names the errors. Each step ends at once when the client's stop fires.
#include <cstdint>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "multiplayer/portmap/map_record.hpp"
#include "multiplayer/portmap/ssdp_search.hpp"

namespace ovik::multiplayer::upnp {

// A failed action: the gateway's UPnP error code (718, 725, ...) or miniupnpc's own negative
// code, and its one-line text.
class UpnpError : public Error {
public:
    UpnpError(int code, const std::string& text) : Error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeases = 725;

struct AddMapping {
    std::uint16_t external_port = 0;
    std::uint16_t internal_port = 0;
    std::string internal_client;
    Proto proto = Proto::Tcp;
    std::uint32_t lease = 3600;
};

// What the client's steps run on: the engine (it outlives the runtime) and the signal that ends
// them.
struct Net {
    core::HttpEngine& http;
    std::stop_token stop;
};

// The gateway a search chose: where its services are controlled.
struct Gateway {
    std::string address;  // the host of its description, without a port
    std::string control;  // the WAN IP (or PPP) connection service
    std::string service;
    std::string control_6fc;  // the IPv6 firewall control; empty when it has none
    std::string service_6fc;
    bool has_ipv6_firewall() const { return !control_6fc.empty() && !service_6fc.empty(); }
};

// Searches for an Internet gateway device, as miniupnpc chooses one: the first whose connection
// is up with a public outside address, else the first at all (one reporting itself not
// connected, or a private outside address, still counts). Throws UpnpError when none answers a
// usable one.
core::Task<Gateway> search(Net net, SearchOptions options);

core::Task<void> add_port_mapping(Net net, Gateway gw, AddMapping m);
// The external port the gateway reserved.
core::Task<std::uint16_t> add_any_port_mapping(Net net, Gateway gw, AddMapping m);
core::Task<void> delete_port_mapping(Net net, Gateway gw, std::uint16_t external_port, Proto proto);
core::Task<std::string> external_ip(Net net, Gateway gw);
// The pinhole's unique id.
core::Task<std::uint16_t> add_pinhole(Net net, Gateway gw, std::string internal_client, std::uint16_t port, Proto proto,
                                      std::uint32_t lease);
core::Task<void> update_pinhole(Net net, Gateway gw, std::uint16_t id, std::uint32_t lease);
core::Task<void> delete_pinhole(Net net, Gateway gw, std::uint16_t id);

}  // namespace ovik::multiplayer::upnp
