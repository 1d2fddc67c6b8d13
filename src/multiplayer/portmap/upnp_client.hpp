#pragma once
// The UPnP IGD client (miniupnpc) behind a small blocking interface: one gateway search and the
// SOAP actions of the WAN connection and IPv6 firewall services. Every call blocks on the
// network; callers run it on the runtime's blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "multiplayer/portmap/map_record.hpp"

namespace ovik::multiplayer::upnp {

struct SearchOptions {
    int delay_ms = 3000;       // the whole search gives up after this
    std::string multicast_if;  // the address the search socket is bound to; empty: any
};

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

class Gateway {
public:
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The address of the device that answered the search, without a port.
    const std::string& address() const { return address_; }
    bool has_ipv6_firewall() const;

    void add_port_mapping(const AddMapping& m) const;
    // The external port the gateway reserved.
    std::uint16_t add_any_port_mapping(const AddMapping& m) const;
    void delete_port_mapping(std::uint16_t external_port, Proto proto) const;
    std::string external_ip() const;
    // The pinhole's unique id.
    std::uint16_t add_pinhole(const std::string& internal_client, std::uint16_t port, Proto proto, std::uint32_t lease) const;
    void update_pinhole(std::uint16_t id, std::uint32_t lease) const;
    void delete_pinhole(std::uint16_t id) const;

    struct Impl;
    explicit Gateway(std::unique_ptr<Impl> impl, std::string address);

private:
    std::unique_ptr<Impl> impl_;
    std::string address_;
};

// Searches for an Internet gateway device; a gateway that reports itself not connected, or a
// private outside address, still counts. Throws UpnpError when none answers a usable one.
std::unique_ptr<Gateway> search(const SearchOptions& options);

}  // namespace ovik::multiplayer::upnp
