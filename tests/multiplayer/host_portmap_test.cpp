// The host's port-mapping task against the loopback gateways: an IPv6 pinhole (an injected
// global address) and the IPv4 mapping, their events and status, renewal on a short period,
// and removal when hosting stops. Suites named Ssdp* share the fixed SSDP port.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/gateway.hpp"
#include "fakes/pcp_gateway.hpp"
#include "multiplayer/portmap/portmap.hpp"
#include "mp_fixture.hpp"

namespace ovik::test {
namespace {

namespace ip = boost::asio::ip;
using multiplayer::PortMapState;

// Runs the port-mapping task on the host's runtime against fake gateways. The state it shares with
// the task is guarded by its mutex, so the tests lock it for each look at the status, record or
// pinhole.
class SsdpHostTask : public MpTable {
protected:
    // A test can end early on a failed assertion with the task still renewing, so it is stopped
    // here. Both pointers are checked because a test may fail before the start.
    ~SsdpHostTask() override {
        if (map && map->abort) (*map->abort)();
    }
    multiplayer::PortMapConfig config(std::uint16_t pcp_port) {
        multiplayer::PortMapConfig c;
        // Fixed answers in place of the machine's own addresses, so the pinhole part also runs
        // where there is no global IPv6 address.
        c.ipv4_probe = [] { return std::optional<ip::address>(ip::make_address("127.0.0.5")); };
        c.ipv6_probe = [] { return std::optional(ip::make_address_v6("2001:db8::5")); };
        c.gateway_port = pcp_port;
        c.search_ms = 1000;
        // Short, so that a gateway that stays silent is given up on quickly.
        c.timeouts = {std::chrono::milliseconds(20), 3, std::chrono::milliseconds(60)};
        return c;
    }
    void start(const multiplayer::PortMapConfig& c) {
        map = std::make_shared<PortMapState>();
        // The mapper has to be in place before the task starts. The last argument below is the
        // renewal period, short enough for a test to see several renewals.
        map->mapper = multiplayer::router_port_mapper(http, c);
        multiplayer::portmap_start(rt, 4242, map, s, std::chrono::milliseconds(300));
    }
    std::string state() {
        std::lock_guard lock(map->mu);
        // Empty until the task has set its first status.
        return map->status ? map->status->state : "";
    }
    template <class F>
    static bool eventually(F f, std::chrono::seconds limit = 20s) {
        // Checks every 20 ms up to the limit, then once more.
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms))
            if (f()) return true;
        return f();
    }
    std::shared_ptr<PortMapState> map;
};

TEST_F(SsdpHostTask, MapsOpensPinholeRenewsAndRemovesAtStop) {
    fakes::FakeGateway gw;
    // This gateway does not answer, so the mapping has to come through UPnP.
    fakes::FakePcpGateway pcp(fakes::FakePcpGateway::Mode::Silence);
    start(config(pcp.port()));
    ASSERT_TRUE(eventually([&] { return state() == "open"; }));
    {
        std::lock_guard lock(map->mu);
        nlohmann::ordered_json j = *map->status;
        EXPECT_EQ(j.dump(), R"({"state":"open","via":"upnp","external_ip":"203.0.113.7","external_port":4242,"error":null})");
        EXPECT_EQ(map->pinhole, 17);
        ASSERT_TRUE(map->record);
    }
    // trying, then the record, then the change that shows it open.
    std::vector<std::string> names;
    for (const auto& [name, payload] : shell.events()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"mp://changed", "mp://portmap", "mp://changed"}));
    EXPECT_EQ(shell.events()[1].second["external_port"], 4242);
    EXPECT_EQ(shell.events()[1].second["via"], "upnp");
    EXPECT_EQ(gw.actions("AddPinhole").at(0).args.at("InternalClient"), "2001:db8::5");

    // Renewed a period later, the mapping and the pinhole; no new event.
    ASSERT_TRUE(eventually([&] { return gw.actions("AddPortMapping").size() >= 2 && !gw.actions("UpdatePinhole").empty(); }));
    EXPECT_EQ(gw.actions("UpdatePinhole").at(0).args.at("UniqueID"), "17");
    EXPECT_EQ(shell.count("mp://portmap"), 1);

    (*map->abort)();
    // Copied under the lock, which is then released: the deletion below blocks this thread until
    // it is done.
    std::optional<multiplayer::MapRecord> record;
    std::optional<std::uint16_t> pinhole;
    {
        std::lock_guard lock(map->mu);
        record = map->record;
        pinhole = map->pinhole;
    }
    // Waiting for the result makes sure the gateway has seen both deletions before they are
    // counted.
    boost::asio::co_spawn(rt.io_executor(), multiplayer::portmap_pinhole_delete(map->mapper, record, pinhole), boost::asio::use_future)
        .get();
    ASSERT_EQ(gw.actions("DeletePortMapping").size(), 1u);
    EXPECT_EQ(gw.actions("DeletePortMapping")[0].args.at("NewExternalPort"), "4242");
    EXPECT_EQ(gw.actions("DeletePinhole").at(0).args.at("UniqueID"), "17");
}

TEST_F(SsdpHostTask, RefusedMappingFailsButKeepsRenewingThePinhole) {
    fakes::FakeGateway gw;
    // The gateway turns down the mapping request but still grants the pinhole, so the two outcomes
    // can be told apart.
    gw.script("AddPortMapping", {606});
    fakes::FakePcpGateway pcp(fakes::FakePcpGateway::Mode::Silence);
    start(config(pcp.port()));
    ASSERT_TRUE(eventually([&] { return state() == "failed"; }));
    {
        std::lock_guard lock(map->mu);
        const auto& error = map->status->error;
        ASSERT_TRUE(error);
        // The error names both ways that were tried, UPnP first.
        EXPECT_EQ(error->rfind("upnp: ", 0), 0u) << *error;
        EXPECT_NE(error->find("; pcp/nat-pmp: no answer in time"), std::string::npos) << *error;
        EXPECT_FALSE(map->record);
    }
    EXPECT_EQ(shell.count("mp://portmap"), 0);
    // Two pinhole updates show that two renewals have gone by, which gives the single mapping
    // request below its meaning.
    ASSERT_TRUE(eventually([&] { return gw.actions("UpdatePinhole").size() >= 2; }));
    EXPECT_EQ(gw.actions("AddPortMapping").size(), 1u);  // the mapping is not tried again
}

}  // namespace
}  // namespace ovik::test
