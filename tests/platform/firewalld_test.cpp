// firewalld's answers against the stand-in firewalld on a private system bus: whether it
// answers, which zone judges inbound traffic, and when a UDP port counts as open there.
#include <gtest/gtest.h>

#include "platform/firewalld.hpp"
#include "support/firewalld_bus.hpp"
#include "support/scoped_env.hpp"

namespace p = ovik::platform;
using ovik::test::FirewalldBus;

TEST(Firewalld, TheDefaultRouteIsTheLowestMetricIPv4OneElseIPv6) {
    const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    const std::string v4 = head +
                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                           "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const std::string no_default = head + "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const std::string zeros(32, '0');
    const std::string v6 = zeros + " 00 " + zeros + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003 wg0\n" +
                           zeros + " 00 " + zeros + " 00 " + zeros + " ffffffff 00000001 00000000 00200200 lo\n" +
                           zeros + " 00 " + zeros + " 00 fe800000000000000000000000000001 00000100 00000001 00000000 00000003 usb0\n";
    const struct {
        std::string v4, v6, want;
    } cases[] = {
        {v4, v6, "eth0"}, {no_default, v6, "usb0"}, {head, "", ""}, {"", "", ""},
        // A default on a route that is not the whole address space is no default.
        {head + "eth3\t00000000\t0101A8C0\t0003\t0\t0\t5\tFFFFFF00\t0\t0\t0\n", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(p::default_route_interface_in(c.v4, c.v6), c.want) << c.v4 << c.v6;
}

TEST(Firewalld, AnswersOnlyWhenItOwnsItsNameOnTheSystemBus) {
    {
        ovik::test::ScopedEnvVar nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        EXPECT_FALSE(p::firewalld_answers());
        EXPECT_ANY_THROW(p::firewalld_zone(""));
    }
    {
        FirewalldBus bus("public", false);
        EXPECT_FALSE(p::firewalld_answers());
    }
    FirewalldBus bus;
    EXPECT_TRUE(p::firewalld_answers());
}

TEST(Firewalld, TheZoneIsTheRouteInterfacesElseTheDefaultOne) {
    FirewalldBus bus("public");
    EXPECT_EQ(p::firewalld_zone(""), "public");
    EXPECT_EQ(p::firewalld_zone("eth7"), "public");  // bound to no zone
    bus.tell("bind home");
    EXPECT_EQ(p::firewalld_zone("eth7"), "home");
    EXPECT_EQ(p::firewalld_zone(""), "public");  // no default route
}

TEST(Firewalld, APortIsOpenByAPortARangeOrAServiceOfTheZone) {
    const struct {
        std::vector<std::string> setup;
        bool open;
    } cases[] = {
        {{}, false},
        {{"port public 5000 udp"}, true},
        {{"port public 5000 tcp"}, false},
        {{"port public 4990-5010 udp"}, true},
        {{"port public 5001-5010 udp"}, false},
        {{"port home 5000 udp"}, false},  // another zone
        {{"service qel 5000 udp", "enable public qel"}, true},
        {{"service qel 5000 udp", "enable home qel"}, false},
        {{"service qel 4000-6000 udp", "enable public qel"}, true},
        {{"service dns 53 udp", "enable public dns"}, false},
    };
    for (const auto& c : cases) {
        FirewalldBus bus("public");
        for (const auto& line : c.setup) bus.tell(line);
        EXPECT_EQ(p::firewalld_udp_open("public", 5000), c.open) << testing::PrintToString(c.setup);
    }
    // A service the zone lists but firewalld cannot describe fails the question.
    FirewalldBus bus("public");
    bus.tell("enable public ghost");
    EXPECT_ANY_THROW(p::firewalld_udp_open("public", 5000));
}
