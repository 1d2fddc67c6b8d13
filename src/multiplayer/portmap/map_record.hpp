#pragma once
// One router mapping this machine made, as the host hands it to the page and direct sync keeps
// it, with the checks removal and renewal make before anything is sent to a router.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"

namespace ovik::multiplayer {

enum class Proto { Tcp, Udp };

std::string_view proto_name(Proto p);  // "tcp", "udp"

struct MapRecord {
    std::string via;  // "upnp", "pcp", "natpmp"
    std::string gateway;
    std::string local_ip;
    std::uint16_t internal_port = 0;
    std::uint16_t external_port = 0;
    std::optional<std::array<std::uint32_t, 3>> nonce;  // a PCP mapping's nonce
    std::uint32_t lease = 0;                            // seconds; 0: nothing to renew
    Proto proto = Proto::Tcp;
};

// All eight keys in field order, `nonce` as null or its three numbers.
nlohmann::ordered_json serialize_map_record(const MapRecord& r);
// The object or array form; a bad field throws ipc::DecodeError with the reader's text.
MapRecord read_map_record(const nlohmann::json& j);

// The text the router shows beside a UPnP mapping; follows the protocol alone.
std::string_view map_description(Proto p);

// Where a PCP or NAT-PMP request goes: the local address with its last octet set to 1.
boost::asio::ip::address_v4 pcp_gateway(const boost::asio::ip::address_v4& local);

// Throws Error("bad record") unless removal can describe the mapping to a router.
void check_removable(const MapRecord& r);
// False when the lease is 0 (nothing to renew); throws Error("bad record") when `local_ip` is
// not an IPv4 address.
bool check_renewable(const MapRecord& r);

}  // namespace ovik::multiplayer

namespace ovik::ipc {

template <>
struct ArgDecoder<multiplayer::Proto> {
    static multiplayer::Proto decode(const Json& j);
};

template <>
struct ArgDecoder<std::array<std::uint32_t, 3>> {
    static std::array<std::uint32_t, 3> decode(const Json& j);
};

template <>
struct Record<multiplayer::MapRecord> {
    static constexpr std::string_view name = "MapRecord";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("via", &multiplayer::MapRecord::via),
        field::required("gateway", &multiplayer::MapRecord::gateway),
        field::required("local_ip", &multiplayer::MapRecord::local_ip),
        field::required("internal_port", &multiplayer::MapRecord::internal_port),
        field::required("external_port", &multiplayer::MapRecord::external_port),
        field::optional("nonce", &multiplayer::MapRecord::nonce),
        field::defaulted("lease", &multiplayer::MapRecord::lease),
        field::defaulted("proto", &multiplayer::MapRecord::proto),
    };
};

}  // namespace ovik::ipc
