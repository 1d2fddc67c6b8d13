// The PCP MAP request's bytes and which answers count: only the gateway's own version-2 MAP
// answer to this nonce, protocol and port; version 0 or UNSUPP_VERSION means NAT-PMP.
#include <gtest/gtest.h>

#include <functional>

#include "multiplayer/portmap/pcp_packet.hpp"

namespace ovik::multiplayer::pcp {
namespace {

using boost::asio::ip::make_address;

// The nonce is fixed, with a different value in each byte, so that a word written in the wrong
// byte order shows up.
MapRequest request() {
    return {{0x01020304u, 0x05060708u, 0x090a0b0cu}, Proto::Tcp, make_address("192.168.1.37"), 4242, 4242, 3600};
}

// The gateway's answer to `request()`, granted 7200 s on 203.0.113.9:5000.
std::vector<std::uint8_t> answer() {
    // Starting from the request keeps the nonce, protocol and internal port matching; only what a
    // gateway fills in is then overwritten.
    auto d = encode_map(request());
    // The response bit 0x80 together with opcode 1, MAP.
    d[1] = 0x81;
    d[3] = 0;
    // 0x1c20 is 7200.
    d[4] = 0, d[5] = 0, d[6] = 0x1c, d[7] = 0x20;
    // The request keeps the client address here; an answer has its epoch time and reserved bytes
    // in the same place.
    std::fill(d.begin() + 8, d.begin() + 24, 0);
    // 0x1388 is 5000.
    d[42] = 0x13, d[43] = 0x88;
    const std::uint8_t ext[] = {203, 0, 113, 9};
    // Only the last four bytes of the 16-byte external address are written; the others stay as
    // `encode_map` left them.
    std::copy(std::begin(ext), std::end(ext), d.begin() + 56);
    return d;
}

TEST(PcpPacket, MapRequestBytes) {
    const auto d = encode_map(request());
    ASSERT_EQ(d.size(), 60u);
    EXPECT_EQ(d[0], 2);
    EXPECT_EQ(d[1], 1);
    // 0x0e10 is 3600, high byte first.
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 4, d.begin() + 8), (std::vector<std::uint8_t>{0, 0, 0x0e, 0x10}));
    // The client address as an IPv4-mapped IPv6 address.
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 18, d.begin() + 24), (std::vector<std::uint8_t>{0xff, 0xff, 192, 168, 1, 37}));
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 24, d.begin() + 28), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // 6 is the protocol number of TCP.
    EXPECT_EQ(d[36], 6);
    // The internal port, followed by the suggested external port, both high byte first.
    EXPECT_EQ(d[40] << 8 | d[41], 4242);
    EXPECT_EQ(d[42] << 8 | d[43], 4242);
    EXPECT_NE(random_nonce(), random_nonce());
}

TEST(PcpPacket, AnswerChecks) {
    const auto gw = make_address("192.168.1.1");
    using Kind = Answer::Kind;
    struct Case {
        const char* name;
        // Spoils one good answer in place, so a row's outcome comes from that row's change alone.
        std::function<void(std::vector<std::uint8_t>&)> edit;
        const char* from;
        std::uint16_t port;
        Kind kind;
    };
    // Version 1 alone is ignored, but version 1 with result 1, UNSUPP_VERSION, falls back, so the
    // result has to be looked at before the version is turned down. Flipping the low bit of byte
    // 41 makes port 4242 into 4243. The whole answer is 60 bytes: 56 cuts the external address
    // short, and 61 is no multiple of 4.
    const Case cases[] = {
        {"granted", [](auto&) {}, "192.168.1.1", 5351, Kind::Granted},
        {"other source", [](auto&) {}, "192.168.1.2", 5351, Kind::Ignore},
        {"other source port", [](auto&) {}, "192.168.1.1", 5352, Kind::Ignore},
        {"version 1", [](auto& d) { d[0] = 1; }, "192.168.1.1", 5351, Kind::Ignore},
        {"natpmp version 0", [](auto& d) { d[0] = 0; }, "192.168.1.1", 5351, Kind::FallBack},
        {"unsupp version", [](auto& d) { d[0] = 1, d[3] = 1; }, "192.168.1.1", 5351, Kind::FallBack},
        {"no response bit", [](auto& d) { d[1] = 1; }, "192.168.1.1", 5351, Kind::Ignore},
        {"other opcode", [](auto& d) { d[1] = 0x82; }, "192.168.1.1", 5351, Kind::Ignore},
        {"other nonce", [](auto& d) { d[35] ^= 1; }, "192.168.1.1", 5351, Kind::Ignore},
        {"other protocol", [](auto& d) { d[36] = 17; }, "192.168.1.1", 5351, Kind::Ignore},
        {"other port", [](auto& d) { d[41] ^= 1; }, "192.168.1.1", 5351, Kind::Ignore},
        {"short", [](auto& d) { d.resize(56); }, "192.168.1.1", 5351, Kind::Ignore},
        {"not a multiple of 4", [](auto& d) { d.push_back(0); }, "192.168.1.1", 5351, Kind::Ignore},
        {"refused", [](auto& d) { d[3] = 8; }, "192.168.1.1", 5351, Kind::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = answer();
        c.edit(d);
        const auto a = check_map_answer(d, request(), gw, make_address(c.from), c.port);
        EXPECT_EQ(a.kind, c.kind);
        if (a.kind == Kind::Granted) {
            EXPECT_EQ(a.lifetime, 7200u);
            EXPECT_EQ(a.external_port, 5000);
            EXPECT_EQ(a.external_ip.to_string(), "203.0.113.9");
        }
        // Result 8 is the one scripted refusal, and its text names the code.
        if (a.kind == Kind::Refused) {
            EXPECT_EQ(result_text(a.result), "PCP result NO_RESOURCES");
        }
    }
}

}  // namespace
}  // namespace ovik::multiplayer::pcp
