/*
 * Encodes a MAP request into 60 bytes and judges the datagrams that come back. The encoder and the
 * checker share one set of byte offsets, so a change to one must be matched in the other. An
 * answer is tied to its request by nonce, protocol and internal port, so the caller passes the
 * checker the same MapRequest it encoded. Addresses travel as 16 bytes, with IPv4 in its mapped
 * IPv6 form.
 */
#include "multiplayer/portmap/pcp_packet.hpp"

#include <cstring>

#include <openssl/rand.h>

#include "core/error.hpp"

namespace ovik::multiplayer::pcp {

namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpMap = 1;
constexpr std::uint8_t kResponseBit = 0x80;

std::uint8_t proto_number(Proto p) { return p == Proto::Udp ? 17 : 6; }

boost::asio::ip::address_v6 as_v6(const boost::asio::ip::address& a) {
    if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4());
    return a.to_v6();
}

boost::asio::ip::address from_v6(const boost::asio::ip::address_v6& a) {
    if (a.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a);
    return a;
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// Most significant byte first, whatever the host's byte order: 3600 is 0x00000E10 and becomes 00
// 00 0E 10.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::vector<std::uint8_t> encode_map(const MapRequest& r) {
    std::vector<std::uint8_t> out(kMapSize, 0);
    out[0] = kVersion;
    out[1] = kOpMap;
    put32(&out[4], r.lifetime);
    const auto client = as_v6(r.client).to_bytes();
    std::memcpy(&out[8], client.data(), 16);
    for (int i = 0; i < 3; ++i) put32(&out[24 + 4 * i], r.nonce[i]);
    out[36] = proto_number(r.proto);
    put16(&out[40], r.internal_port);
    put16(&out[42], r.suggested_port);
    // Suggested external address: the unspecified IPv4 address, in its mapped form.
    out[54] = 0xFF;
    out[55] = 0xFF;
    return out;
}

std::array<std::uint32_t, 3> random_nonce() {
    std::array<std::uint32_t, 3> n{};
    // Throwing here keeps the zero-filled array from being used as a nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), sizeof n) != 1) throw Error("no random source");
    return n;
}

Answer check_map_answer(std::span<const std::uint8_t> d, const MapRequest& sent, const boost::asio::ip::address& gateway,
                        const boost::asio::ip::address& from_ip, std::uint16_t from_port, std::uint16_t server_port) {
    Answer a;
    // The size test also guards the reads of bytes 0 to 3 below; each early return leaves the kind
    // at Ignore.
    if (from_ip != gateway || from_port != server_port || d.size() < 4) return a;
    // A NAT-PMP gateway answers a PCP request with its own version 0.
    if (d[0] == 0) {
        a.kind = Answer::Kind::FallBack;
        return a;
    }
    if (d[1] != (kResponseBit | kOpMap)) return a;
    // Tested before the version and length checks, so a short refusal of the version, or one with
    // another version byte, still leads to FallBack.
    if (d[3] == kUnsuppVersion) {
        a.kind = Answer::Kind::FallBack;
        return a;
    }
    // With at least 60 bytes present, each fixed offset read below is in range.
    if (d[0] != kVersion || d.size() < kMapSize || d.size() % 4 != 0 || d.size() > 1100) return a;
    for (int i = 0; i < 3; ++i)
        if (get32(&d[24 + 4 * i]) != sent.nonce[i]) return a;
    if (d[36] != proto_number(sent.proto) || get16(&d[40]) != sent.internal_port) return a;
    a.result = d[3];
    a.lifetime = get32(&d[4]);
    // A refusal keeps its result code and lifetime, but the external port and address stay at
    // their defaults.
    if (a.result != 0) {
        a.kind = Answer::Kind::Refused;
        return a;
    }
    a.kind = Answer::Kind::Granted;
    a.external_port = get16(&d[42]);
    boost::asio::ip::address_v6::bytes_type ext{};
    std::memcpy(ext.data(), &d[44], 16);
    a.external_ip = from_v6(boost::asio::ip::address_v6(ext));
    return a;
}

std::string result_text(std::uint8_t code) {
    static constexpr const char* names[] = {"SUCCESS",          "UNSUPP_VERSION",    "NOT_AUTHORIZED",  "MALFORMED_REQUEST",
                                            "UNSUPP_OPCODE",    "UNSUPP_OPTION",     "MALFORMED_OPTION", "NETWORK_FAILURE",
                                            "NO_RESOURCES",     "UNSUPP_PROTOCOL",   "USER_EX_QUOTA",   "CANNOT_PROVIDE_EXTERNAL",
                                            "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
    // The table covers codes 0 to 13; code 14 gives "PCP result 14".
    if (code < std::size(names)) return std::string("PCP result ") + names[code];
    return "PCP result " + std::to_string(code);
}

}  // namespace ovik::multiplayer::pcp
