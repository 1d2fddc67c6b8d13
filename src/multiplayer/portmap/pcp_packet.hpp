#pragma once
// The PCP MAP exchange's two datagrams (RFC 6887): the request, and the checks an answer must
// pass before it counts, so a stray or forged datagram is never taken for the gateway's word.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "multiplayer/portmap/map_record.hpp"

namespace ovik::multiplayer::pcp {

constexpr std::uint16_t kServerPort = 5351;
constexpr std::size_t kMapSize = 60;
constexpr std::uint8_t kUnsuppVersion = 1;

struct MapRequest {
    std::array<std::uint32_t, 3> nonce{};
    Proto proto = Proto::Tcp;
    boost::asio::ip::address client;  // the local address the mapping forwards to
    std::uint16_t internal_port = 0;
    std::uint16_t suggested_port = 0;
    std::uint32_t lifetime = 0;  // 0 deletes the mapping
};

std::vector<std::uint8_t> encode_map(const MapRequest& r);

// A fresh mapping nonce from the system random source.
std::array<std::uint32_t, 3> random_nonce();

struct Answer {
    enum class Kind {
        Ignore,    // not an answer to this request: keep waiting
        FallBack,  // the gateway speaks no PCP version 2: try NAT-PMP
        Refused,   // a result code other than success
        Granted,
    } kind = Kind::Ignore;
    std::uint8_t result = 0;
    std::uint32_t lifetime = 0;
    std::uint16_t external_port = 0;
    boost::asio::ip::address external_ip;
};

// `from` is the datagram's source; it must be the gateway the request went to, port 5351.
Answer check_map_answer(std::span<const std::uint8_t> datagram, const MapRequest& sent,
                        const boost::asio::ip::address& gateway, const boost::asio::ip::address& from_ip,
                        std::uint16_t from_port, std::uint16_t server_port = kServerPort);

// The failure text of a PCP result code.
std::string result_text(std::uint8_t code);

}  // namespace ovik::multiplayer::pcp
