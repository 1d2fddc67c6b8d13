// firewalld's answers against the stand-ins for firewalld and polkit on a private system bus:
// whether it answers, which zone judges inbound traffic, and when a UDP port counts as open
// there.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <future>

#include "platform/firewalld.hpp"
#include "platform/system_bus.hpp"
#include "support/error_of.hpp"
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

TEST(Firewalld, APortIsOpenByTheZonesTargetAPortARangeOrAServiceAndEveryZoneBoundToASource) {
    using R = p::UdpRule;
    const struct {
        std::vector<std::string> setup;
        R rule;
    } cases[] = {
        {{}, R::closed},
        {{"port public 5000 udp"}, R::open},
        {{"port public 5000 tcp"}, R::closed},
        {{"port public 4990-5010 udp"}, R::open},
        {{"port public 5001-5010 udp"}, R::closed},
        {{"port home 5000 udp"}, R::closed},  // another zone
        {{"service qel 5000 udp", "enable public qel"}, R::open},
        {{"service qel 5000 udp", "enable home qel"}, R::closed},
        {{"service qel 4000-6000 udp", "enable public qel"}, R::open},
        {{"service dns 53 udp", "enable public dns"}, R::closed},
        // A service holding the port through one it includes (includes that loop end).
        {{"service qel 5000 udp", "service bundle 53 udp", "include bundle qel", "enable public bundle"}, R::open},
        {{"service a 53 udp", "service b 54 udp", "include a b", "include b a", "enable public a"}, R::closed},
        // A zone whose target takes every packet.
        {{"bind trusted"}, R::open},
        {{"target public ACCEPT"}, R::open},
        {{"target public DROP", "port public 5000 udp"}, R::open},
        // A zone bound to a source judges its peers first.
        {{"port public 5000 udp", "source home 192.168.7.0/24"}, R::unknown},
        {{"port public 5000 udp", "source home 192.168.7.0/24", "port home 5000 udp"}, R::open},
        {{"source home 192.168.7.0/24", "port home 5000 udp"}, R::closed},
        // Rich rules that reject or drop what may be the port come first.
        {{"port public 5000 udp", R"(rule public rule family="ipv4" source address="10.0.0.0/8" port port="5000" protocol="udp" reject)"},
         R::unknown},
        {{"port public 5000 udp", R"(rule public rule family="ipv4" source address="10.0.0.9" drop)"}, R::unknown},
        {{"bind trusted", R"(rule trusted rule family="ipv6" source address="fd00::/8" log prefix="no peers" level="info" drop)"},
         R::unknown},
        {{"port public 5000 udp", R"(rule public rule port port="4000-4999" protocol="udp" reject)"}, R::open},
        {{"port public 5000 udp", R"(rule public rule port port="5000" protocol="tcp" drop)"}, R::open},
        {{"port public 5000 udp", R"(rule public rule protocol value="icmp" drop)"}, R::open},
        {{"port public 5000 udp", R"(rule public rule family="ipv4" source address="10.0.0.0/8" accept)"}, R::open},
    };
    for (const auto& c : cases) {
        FirewalldBus bus("public");
        for (const auto& line : c.setup) bus.tell(line);
        EXPECT_EQ(p::firewalld_udp_rule("eth0", 5000), c.rule) << testing::PrintToString(c.setup);
    }
    // A service the zone lists but firewalld cannot describe fails the question with its text.
    FirewalldBus bus("public");
    bus.tell("enable public ghost");
    EXPECT_EQ(ovik::test::error_of([] { p::firewalld_udp_rule("eth0", 5000); }), "INVALID_SERVICE: ghost");
}

TEST(Firewalld, WithoutTheRightToReadTheConfigurationNothingIsReadAndNoPasswordIsAskedFor) {
    for (const auto policy : {ovik::test::FirewalldPolicy::server, ovik::test::FirewalldPolicy::none}) {
        FirewalldBus bus("public", true, policy);
        bus.tell("port public 5000 udp");
        EXPECT_EQ(p::firewalld_udp_rule("eth0", 5000), p::UdpRule::unknown);
        // Not one call reached firewalld, so it asked polkit nothing either.
        EXPECT_EQ(bus.ask("calls"), "calls");
        if (policy == ovik::test::FirewalldPolicy::server) {
            EXPECT_EQ(bus.polkit_line(std::chrono::milliseconds(200)), "");
        }
    }
}

TEST(Firewalld, TheStandInRefusesACallerWithoutTheRightAsTheRealDaemonDoes) {
    const auto read_settings = [] {
        return ovik::test::error_of([] {
            const p::SystemBus sys;
            const p::BusReply r(sys.conn(),
                                {"org.fedoraproject.FirewallD1", "/org/fedoraproject/FirewallD1",
                                 "org.fedoraproject.FirewallD1.zone", "getZoneSettings2"},
                                g_variant_new("(s)", "public"), "(a{sv})", 5000, "firewalld");
        });
    };
    {
        // Debian's default policy: a read that did not ask polkit first raises the
        // administrator's password dialog, and without the password it is refused.
        FirewalldBus bus("public", true, ovik::test::FirewalldPolicy::server);
        EXPECT_EQ(p::firewalld_zone("eth0"), "public");  // firewalld.info: anyone
        auto refused = std::async(std::launch::async, read_settings);
        EXPECT_EQ(bus.polkit_line(std::chrono::seconds(3)).rfind("ask org.fedoraproject.FirewallD1.config.info other ", 0), 0u);
        bus.polkit_answer("answer no");
        EXPECT_EQ(refused.get(), "Not Authorized(polkit): org.fedoraproject.FirewallD1.config.info");
    }
    {
        // No polkit to ask: only root gets in.
        FirewalldBus bus("public", true, ovik::test::FirewalldPolicy::none);
        EXPECT_EQ(ovik::test::error_of([] { p::firewalld_zone("eth0"); }), "Not Authorized(uid): org.fedoraproject.FirewallD1.info");
    }
    // A zone firewalld does not have.
    FirewalldBus bus("public");
    bus.tell("bind nosuch");
    EXPECT_EQ(ovik::test::error_of([] { p::firewalld_udp_rule("eth0", 5000); }), "INVALID_ZONE: nosuch");
}

TEST(Firewalld, AStalledDaemonIsNamedNotGLibsTimeout) {
    FirewalldBus bus("public");
    bus.tell("stall");
    p::firewalld_timeout_set(std::chrono::milliseconds(300));
    EXPECT_EQ(ovik::test::error_of([] { p::firewalld_zone("eth0"); }), "firewalld did not answer in time.");
    EXPECT_EQ(ovik::test::error_of([] { p::firewalld_udp_rule("eth0", 5000); }), "firewalld did not answer in time.");
    p::firewalld_timeout_set(std::chrono::seconds(5));
}
