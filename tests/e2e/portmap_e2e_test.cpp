// A real program maps its multiplayer port on the fake gateway, which also listens on the LAN
// interface the program searches from: the record reaches the page, the status shows the
// mapping open, the stop deletes it, and mp_sweep removes a left-over mapping. The suite name
// starts with Ssdp: it shares the fixed SSDP port with the other gateway tests.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/gateway.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::Json;
using ovik::test::ok;

namespace {

using Host = ovik::test::ProgramAtHome;

TEST(SsdpPortMapE2E, OpenPortMapsAndStopAndSweepRemove) {
    ovik::fakes::FakeGateway gw(ovik::fakes::FakeGateway::Options{.on_lan = true});
    Host a;

    // A record the sweep cannot describe is refused before anything goes out.
    auto missing = a.page->invoke("mp_sweep", Json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.find("invalid args `record` for command `mp_sweep`"), 0u) << missing.error;
    const Json bad{{"via", "upnp"}, {"gateway", "http://192.168.1.1/"}, {"local_ip", "192.168.1.5"}, {"internal_port", 4000},
                   {"external_port", 4000}};
    auto refused = a.page->invoke("mp_sweep", {{"record", bad}}, 20s);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "bad record");
    EXPECT_EQ(gw.searches(), 0);

    const Json st = ok(a.page->invoke(
        "mp_start", {{"port", 0}, {"guests", Json::array()}, {"invites", Json::array()}, {"openPort", true}}, 30s));
    const std::uint16_t port = st["port"];
    Json map;
    for (int i = 0; i < 1000; ++i) {
        map = ok(a.page->invoke("mp_status"))["map"];
        if (map.is_object() && map["state"] != "trying") break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(map["state"], "open") << map.dump();
    const std::string frame = a.page->wait_event_frame("mp://portmap");
    EXPECT_EQ(ovik::test::payload_keys(frame), (std::vector<std::string>{"via", "gateway", "local_ip", "internal_port",
                                                                         "external_port", "nonce", "lease", "proto"}))
        << frame;
    const Json record = Json::parse(frame)["payload"];
    EXPECT_EQ(record["via"], "upnp");
    EXPECT_EQ(record["gateway"], "127.0.0.1");
    EXPECT_EQ(record["internal_port"], port);
    EXPECT_EQ(record["external_port"], port);
    EXPECT_EQ(record["lease"], 3600);
    EXPECT_EQ(record["proto"], "tcp");
    EXPECT_EQ(map["via"], "upnp");
    EXPECT_EQ(map["external_port"], port);
    const auto add = gw.actions("AddPortMapping").at(0).args;
    EXPECT_EQ(add.at("NewPortMappingDescription"), "Qel Vevu multiplayer");
    EXPECT_EQ(add.at("NewInternalClient"), record["local_ip"].get<std::string>());

    ok(a.page->invoke("mp_stop"));
    for (int i = 0; i < 500 && gw.actions("DeletePortMapping").empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(gw.actions("DeletePortMapping").size(), 1u);
    EXPECT_EQ(gw.actions("DeletePortMapping")[0].args.at("NewExternalPort"), std::to_string(port));

    // A mapping a crash left behind: the sweep deletes it at whatever gateway answers.
    Json left = record;
    left["external_port"] = 40555;
    EXPECT_TRUE(ok(a.page->invoke("mp_sweep", {{"record", left}}, 20s)).is_null());
    ASSERT_EQ(gw.actions("DeletePortMapping").size(), 2u);
    EXPECT_EQ(gw.actions("DeletePortMapping")[1].args.at("NewExternalPort"), "40555");
    EXPECT_EQ(gw.actions("DeletePortMapping")[1].args.at("NewProtocol"), "TCP");
}

}  // namespace
