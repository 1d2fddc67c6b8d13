// The global IPv6 choice over adapter lists, and the two probes on this machine.
#include <gtest/gtest.h>

#include <vector>

#include "platform/net_probe.hpp"

namespace ovik::platform {
namespace {

using boost::asio::ip::address_v6;
using boost::asio::ip::make_address_v6;

TEST(NetProbe, FirstGlobalIpv6InListOrder) {
    struct Case {
        std::vector<const char*> listed;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {{}, nullptr},
        {{"fe80::1", "fd00::1", "fd12::1", "::1"}, nullptr},
        {{"fd12::1", "2001:db8::5"}, "2001:db8::5"},
        {{"fe80::1", "3fff::1", "2001:db8::5"}, "3fff::1"},
        {{"4000::1", "::ffff:1.2.3.4"}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<address_v6> list;
        for (const char* a : c.listed) list.push_back(make_address_v6(a));
        const auto got = first_global_ipv6(list);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got) << got->to_string();
        } else {
            ASSERT_TRUE(got) << c.expected;
            EXPECT_EQ(got->to_string(), c.expected);
        }
    }
}

TEST(NetProbe, ProbesOnThisMachineGiveUsableAddressesOrNone) {
    // Whether this machine has a route or a global address is not known here; an answer
    // must be a real outbound IPv4 address and a global IPv6 one.
    if (const auto v4 = local_ip_probe()) {
        EXPECT_FALSE(v4->is_unspecified());
    }
    if (const auto v6 = interface_addresses()) {
        EXPECT_EQ(v6->to_bytes()[0] & 0xE0, 0x20);
    }
}

}  // namespace
}  // namespace ovik::platform
