// Router port mapping against the loopback gateways: PCP and its NAT-PMP fallback at the
// address with last octet 1, and UPnP IGD (suites named Ssdp*, which share the fixed SSDP
// port and so one ctest lock) through miniupnpc, checked with the real upnpc client too.
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/gateway.hpp"
#include "fakes/pcp_gateway.hpp"
#include "multiplayer/portmap/port_mapping.hpp"
#include "support/error_of.hpp"

namespace ovik::multiplayer {
namespace {

using Mode = fakes::FakePcpGateway::Mode;
namespace ip = boost::asio::ip;

// The machine's LAN address in these tests: its gateway (last octet 1) is the loopback fake.
const auto kLocal = ip::make_address_v4("127.0.0.5");

// Blocks the test's thread until the task ends on the runtime. `get()` throws again whatever the
// task threw, which is how `error_of` sees a mapping's failure.
template <class T>
T run(core::Runtime& rt, core::Task<T> task) {
    return boost::asio::co_spawn(rt.io_executor(), std::move(task), boost::asio::use_future).get();
}

// Settings that keep a mapping on the loopback. `gateway_port` is where PCP and NAT-PMP requests
// go; tests that expect UPnP to do the work pass 1. There is no IPv6 address by default, so a
// pinhole test has to set its own probe.
PortMapConfig config(std::uint16_t gateway_port, std::optional<ip::address> lan = ip::address(kLocal)) {
    PortMapConfig c;
    // Holds its own copy of the address, since the probe is called after this function has
    // returned.
    c.ipv4_probe = [lan] { return lan; };
    c.ipv6_probe = [] { return std::optional<ip::address_v6>(); };
    c.gateway_port = gateway_port;
    c.search_ms = 1000;  // a shorter search keeps the suite brief; the loopback fake answers at once
    // First wait, number of retries and longest wait, long enough that a slow machine doesn't
    // cause an extra request and upset the counts below.
    c.timeouts = {std::chrono::milliseconds(300), 3, std::chrono::milliseconds(1200)};
    return c;
}

// The lifetime field of a recorded NAT-PMP mapping request.
std::uint32_t natpmp_lifetime(const std::vector<std::uint8_t>& d) {
    // High byte first. Each byte is widened before the shift, because a plain `int` would have its
    // sign bit reached by the top byte.
    return std::uint32_t(d[8]) << 24 | std::uint32_t(d[9]) << 16 | std::uint32_t(d[10]) << 8 | d[11];
}

// Owns the runtime each mapping runs on. `rt` is declared before `http`, so it is built first and
// destroyed last.
class PortMapPcp : public ::testing::Test {
protected:
    // Stops the runtime while `http` still exists; members are destroyed only after this body.
    ~PortMapPcp() override { rt.shutdown(); }
    core::Runtime rt;
    core::HttpEngine http{rt};
};

TEST_F(PortMapPcp, GrantsByPcpOrNatPmp) {
    struct Case {
        Mode mode;
        bool no_address;
        const char* via;
        std::optional<std::string> outside;
    };
    // The second and third rows have a gateway that speaks NAT-PMP only, so the PCP request must
    // come back as a fallback before anything is granted.
    const Case cases[] = {
        {Mode::Grant, false, "pcp", "203.0.113.9"},
        {Mode::NatPmpOnly, false, "natpmp", "203.0.113.9"},
        {Mode::NatPmpOnly, true, "natpmp", std::nullopt},  // the address request failing only leaves it empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        fakes::FakePcpGateway gw(c.mode);
        if (c.no_address) gw.no_address();
        PortMapping pm(http, config(gw.port()));
        const auto g = run(rt, pm.portmap_pcp_natpmp(kLocal, 4242, Proto::Udp));
        EXPECT_EQ(g.record.via, c.via);
        EXPECT_EQ(g.record.gateway, "127.0.0.1");
        EXPECT_EQ(g.record.local_ip, "127.0.0.5");
        EXPECT_EQ(g.record.internal_port, 4242);
        EXPECT_EQ(g.record.external_port, 4242);
        EXPECT_EQ(g.record.lease, 3600u);
        EXPECT_EQ(g.record.proto, Proto::Udp);
        // Only PCP ties a mapping to a nonce, so a natpmp record has none to keep.
        EXPECT_EQ(g.record.nonce.has_value(), std::string(c.via) == "pcp");
        EXPECT_EQ(g.external_ip, c.outside);
    }
}

TEST_F(PortMapPcp, FailuresCarryTheirPrefix) {
    {
        fakes::FakePcpGateway gw(Mode::Refuse);
        PortMapping pm(http, config(gw.port()));
        // `rfind` with position 0 can match only at the start, so a result of 0 means "begins
        // with". The remaining text is left open.
        EXPECT_EQ(test::error_of([&] { run(rt, pm.portmap_pcp_natpmp(kLocal, 4242, Proto::Tcp)); }).rfind("pcp/nat-pmp: ", 0), 0u);
    }
    {
        fakes::FakePcpGateway gw(Mode::NatPmpOnly);
        gw.refuse_natpmp();
        PortMapping pm(http, config(gw.port()));
        const auto text = test::error_of([&] { run(rt, pm.portmap_pcp_natpmp(kLocal, 4242, Proto::Tcp)); });
        EXPECT_EQ(text.rfind("pcp/nat-pmp: ", 0), 0u) << text;
    }
    {
        fakes::FakePcpGateway gw(Mode::Silence);
        auto c = config(gw.port());
        // The waits double from 20 ms and stop at 60 ms, so the four requests are over in a
        // fraction of a second.
        c.timeouts = {std::chrono::milliseconds(20), 3, std::chrono::milliseconds(60)};
        PortMapping pm(http, c);
        EXPECT_EQ(test::error_of([&] { run(rt, pm.portmap_pcp_natpmp(kLocal, 4242, Proto::Tcp)); }),
                  "pcp/nat-pmp: no answer in time");
        // Port 0 is turned down before the exchange begins, and its text has no "pcp/nat-pmp: "
        // prefix.
        EXPECT_EQ(test::error_of([&] { run(rt, pm.portmap_pcp_natpmp(kLocal, 0, Proto::Tcp)); }), "port 0");
        EXPECT_EQ(gw.requests().size(), 4u);  // the first request and its 3 retries; port 0 sent nothing
    }
}

TEST_F(PortMapPcp, RemovalAndRenewalOfPcpAndNatPmpRecords) {
    {
        fakes::FakePcpGateway gw(Mode::Grant);
        PortMapping pm(http, config(gw.port()));
        const auto g = run(rt, pm.portmap_pcp_natpmp(kLocal, 4242, Proto::Tcp));
        run(rt, pm.portmap_delete(g.record));
        const auto sent = gw.requests();
        // One request for the grant and one for the removal, so `sent[1]` below is the removal.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(std::vector<std::uint8_t>(sent[1].begin() + 4, sent[1].begin() + 8), std::vector<std::uint8_t>(4, 0));  // lifetime 0
        // The gateway finds the mapping by its nonce, so a removal with a fresh one would not be
        // for this mapping. That is why the record has to carry it.
        EXPECT_EQ(std::vector<std::uint8_t>(sent[1].begin() + 24, sent[1].begin() + 36),
                  std::vector<std::uint8_t>(sent[0].begin() + 24, sent[0].begin() + 36));  // the mapping's nonce
        // A pcp record without its nonce cannot be removed, but its renewal asks afresh.
        auto bare = g.record;
        bare.nonce.reset();
        EXPECT_EQ(test::error_of([&] { run(rt, pm.portmap_delete(bare)); }), "bad record");
        // Given a record, `portmap_description` renews its mapping; here that is the third
        // request.
        run(rt, pm.portmap_description(bare));
        EXPECT_EQ(gw.requests().size(), 3u);
        // Lease 0: nothing to renew, nothing sent; an IPv6 local address is no record to renew.
        bare.lease = 0;
        run(rt, pm.portmap_description(bare));
        EXPECT_EQ(gw.requests().size(), 3u);
        // Copied from the granted record, so the lease is still 3600. With lease 0 the call would
        // return before the local address is checked.
        auto v6 = g.record;
        v6.local_ip = "2001:db8::5";
        EXPECT_EQ(test::error_of([&] { run(rt, pm.portmap_description(v6)); }), "bad record");
    }
    {
        fakes::FakePcpGateway gw(Mode::NatPmpOnly);
        PortMapping pm(http, config(gw.port()));
        const auto g = run(rt, pm.portmap_pcp_natpmp(kLocal, 4242, Proto::Udp));
        // The fallback takes several requests to reach a grant, and their number isn't the point
        // here, so the removal is counted from this mark.
        const auto before = gw.requests().size();
        run(rt, pm.portmap_delete(g.record));
        const auto sent = gw.requests();
        ASSERT_EQ(sent.size(), before + 1);
        // A NAT-PMP mapping request is 12 bytes long; the length also guards the byte reads that
        // follow.
        ASSERT_EQ(sent.back().size(), 12u);
        EXPECT_EQ(sent.back()[1], 1);  // UDP
        EXPECT_EQ(natpmp_lifetime(sent.back()), 0u);
    }
}

// --- UPnP IGD: these share port 1900 -----------------------------------------------------

class SsdpGateway : public ::testing::Test {
protected:
    // As in the fixture above, the runtime stops while `http` is still there.
    ~SsdpGateway() override { rt.shutdown(); }
    core::Runtime rt;
    core::HttpEngine http{rt};
};

TEST_F(SsdpGateway, MappingRoutineByGatewayAnswer) {
    struct Case {
        const char* name;
        // One entry is used up per request. Once the list is empty the fake grants, which is how
        // the second request of the 725 row succeeds.
        std::vector<int> add;  // scripted answers to AddPortMapping
        std::uint16_t external;
        std::uint32_t lease;
        // `adds` counts AddPortMapping requests, and `any` tells whether AddAnyPortMapping was
        // asked as well.
        std::size_t adds;
        bool any;
    };
    // 718 means the external port is taken, so the gateway is asked for any free one and gives
    // 40123. 725 means it accepts permanent mappings only, so the same port is asked for again
    // with lease 0.
    const Case cases[] = {
        {"at once", {}, 4242, 3600, 1, false},
        {"718: any port", {718}, 40123, 3600, 1, true},
        {"725: permanent", {725}, 4242, 0, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeGateway gw;
        gw.script("AddPortMapping", c.add);
        // UPnP is tried first and succeeds in each row, so the PCP port is never needed.
        PortMapping pm(http, config(1));
        const auto g = run(rt, pm.portmap_task(4242, Proto::Tcp));
        EXPECT_EQ(g.record.via, "upnp");
        EXPECT_EQ(g.record.gateway, "127.0.0.1");
        EXPECT_EQ(g.record.local_ip, "127.0.0.5");
        EXPECT_EQ(g.record.internal_port, 4242);
        // The record must hold the port the gateway really gave, not the one asked for: 40123 in
        // the 718 row. Removal relies on it later.
        EXPECT_EQ(g.record.external_port, c.external);
        EXPECT_EQ(g.record.lease, c.lease);
        EXPECT_FALSE(g.record.nonce);
        EXPECT_EQ(g.external_ip, "203.0.113.7");
        const auto adds = gw.actions("AddPortMapping");
        ASSERT_EQ(adds.size(), c.adds);
        EXPECT_EQ(adds[0].args.at("NewExternalPort"), "4242");
        EXPECT_EQ(adds[0].args.at("NewInternalPort"), "4242");
        EXPECT_EQ(adds[0].args.at("NewInternalClient"), "127.0.0.5");
        EXPECT_EQ(adds[0].args.at("NewProtocol"), "TCP");
        EXPECT_EQ(adds[0].args.at("NewPortMappingDescription"), "Qel Vevu multiplayer");
        EXPECT_EQ(adds[0].args.at("NewLeaseDuration"), "3600");
        // For 725 the first request asked for 3600 and the last for 0. In the other rows the first
        // request is also the last.
        EXPECT_EQ(adds.back().args.at("NewLeaseDuration"), std::to_string(c.lease));
        EXPECT_EQ(gw.actions("AddAnyPortMapping").size(), c.any ? 1u : 0u);
        // A permanent mapping has nothing to renew.
        const auto before = gw.actions().size();
        run(rt, pm.portmap_description(g.record));
        // A renewal shows as new actions at the gateway; with lease 0 the number stays as it was.
        EXPECT_EQ(gw.actions().size() > before, c.lease != 0);
    }
}

TEST_F(SsdpGateway, UpnpFailuresFallToPcp) {
    {
        // 606: the UPnP step fails and PCP maps.
        fakes::FakeGateway gw;
        gw.script("AddPortMapping", {606});
        fakes::FakePcpGateway pcp(Mode::Grant);
        PortMapping pm(http, config(pcp.port()));
        const auto g = run(rt, pm.portmap_task(4242, Proto::Udp));
        EXPECT_EQ(g.record.via, "pcp");
        // The refused UPnP request still shows its description, which for UDP is the sync one.
        EXPECT_EQ(gw.actions("AddPortMapping").at(0).args.at("NewPortMappingDescription"), "Qel Vevu sync");
    }
    {
        // 725 then 718: no third request; both ways fail, texts joined.
        fakes::FakeGateway gw;
        gw.script("AddPortMapping", {725, 718});
        fakes::FakePcpGateway pcp(Mode::Silence);
        // Short waits, because PCP has to run into its full silence before the joined text is
        // complete.
        auto c = config(pcp.port());
        c.timeouts = {std::chrono::milliseconds(20), 3, std::chrono::milliseconds(60)};
        PortMapping pm(http, c);
        const auto text = test::error_of([&] { run(rt, pm.portmap_task(4242, Proto::Tcp)); });
        EXPECT_EQ(text.rfind("upnp: ", 0), 0u) << text;
        // The gateway's error code has to reach the text, as it is the only hint at why UPnP
        // failed.
        EXPECT_NE(text.find("718"), std::string::npos) << text;
        EXPECT_NE(text.find("; pcp/nat-pmp: no answer in time"), std::string::npos) << text;
        EXPECT_EQ(gw.actions("AddPortMapping").size(), 2u);
        EXPECT_TRUE(gw.actions("AddAnyPortMapping").empty());
        // Port 0: refused after the search, without a mapping request.
        const auto port0 = test::error_of([&] { run(rt, pm.portmap_task(0, Proto::Tcp)); });
        EXPECT_EQ(port0.rfind("upnp: ", 0), 0u);
        // "; port 0" is 8 characters long: the UPnP text comes first, then the refusal of the PCP
        // step, again without a prefix.
        EXPECT_EQ(port0.substr(port0.size() - 8), "; port 0");
        // Still the two requests of the mapping before, so port 0 added none.
        EXPECT_EQ(gw.actions("AddPortMapping").size(), 2u);
    }
    {
        // GetExternalIPAddress failing leaves the outside address empty.
        fakes::FakeGateway gw;
        // Scripted four times so that asking again fails too; the mapping itself has to hold
        // without the address.
        gw.script("GetExternalIPAddress", {501, 501, 501, 501});
        PortMapping pm(http, config(1));
        const auto g = run(rt, pm.portmap_task(4242, Proto::Tcp));
        EXPECT_EQ(g.record.via, "upnp");
        EXPECT_FALSE(g.external_ip);
    }
}

TEST_F(SsdpGateway, NoLanAddressSearchesNothing) {
    fakes::FakeGateway gw;
    // No address at all and an IPv6 one end the same way: the mapping needs an IPv4 address on the
    // LAN.
    for (auto lan : {std::optional<ip::address>(), std::optional<ip::address>(ip::make_address("2001:db8::5"))}) {
        PortMapping pm(http, config(1, lan));
        EXPECT_EQ(test::error_of([&] { run(rt, pm.portmap_task(4242, Proto::Tcp)); }), "no LAN address");
    }
    // Counted after both rounds, so neither of them sent a search.
    EXPECT_EQ(gw.searches(), 0);
}

TEST_F(SsdpGateway, RemovalRenewalAndPinholes) {
    fakes::FakeGateway gw;
    auto c = config(1);
    // A pinhole opens the way to an IPv6 address, so this test needs one, unlike the mapping
    // tests.
    c.ipv6_probe = [] { return std::optional(ip::make_address_v6("2001:db8::5")); };
    PortMapping pm(http, c);
    // Built by hand with different internal and external ports, so that swapping them would show
    // in the requests. Its gateway address is one that no fake answers at.
    MapRecord r{"upnp", "192.0.2.1", "127.0.0.5", 4242, 40000, std::nullopt, 3600, Proto::Udp};
    // Renewing is a new AddPortMapping with the record's own external port, lease and protocol.
    run(rt, pm.portmap_description(r));
    run(rt, pm.portmap_delete(r));  // the record's gateway is not used to find the device
    const auto add = gw.actions("AddPortMapping").at(0).args;
    EXPECT_EQ(add.at("NewExternalPort"), "40000");
    EXPECT_EQ(add.at("NewInternalPort"), "4242");
    EXPECT_EQ(add.at("NewPortMappingDescription"), "Qel Vevu sync");
    EXPECT_EQ(add.at("NewLeaseDuration"), "3600");
    const auto del = gw.actions("DeletePortMapping").at(0).args;
    EXPECT_EQ(del.at("NewExternalPort"), "40000");
    EXPECT_EQ(del.at("NewProtocol"), "UDP");

    const auto id = run(rt, pm.portmap_pinhole_add(4242));
    // 17 is the id the fake hands out. An empty result fails here as well, before `*id` is read
    // below.
    ASSERT_EQ(id, 17);
    run(rt, pm.portmap_pinhole_update(*id));
    run(rt, pm.portmap_pinhole_remove(*id));
    const auto hole = gw.actions("AddPinhole").at(0).args;
    EXPECT_EQ(hole.at("InternalClient"), "2001:db8::5");
    EXPECT_EQ(hole.at("InternalPort"), "4242");
    // 6 is TCP, given as a number here, whereas the IPv4 mapping names its protocol.
    EXPECT_EQ(hole.at("Protocol"), "6");
    EXPECT_EQ(hole.at("LeaseTime"), "3600");
    // Remote port 0 is a wildcard: a peer may come from whichever port it has.
    EXPECT_EQ(hole.at("RemotePort"), "0");
    EXPECT_EQ(gw.actions("UpdatePinhole").at(0).args.at("UniqueID"), "17");
    EXPECT_EQ(gw.actions("UpdatePinhole").at(0).args.at("NewLeaseTime"), "3600");
    EXPECT_EQ(gw.actions("DeletePinhole").at(0).args.at("UniqueID"), "17");

    // Scripted only now, since the entry applies to the next request and the removal above had to
    // succeed. 714 says that the gateway knows no such mapping.
    gw.script("DeletePortMapping", {714});
    EXPECT_NE(test::error_of([&] { run(rt, pm.portmap_delete(r)); }).find("714"), std::string::npos);
}

TEST_F(SsdpGateway, NoPinholeWithoutFirewallServiceOrGlobalAddress) {
    fakes::FakeGateway gw(fakes::FakeGateway::Options{.ipv6_firewall = false});
    auto c = config(1);
    c.ipv6_probe = [] { return std::optional(ip::make_address_v6("2001:db8::5")); };
    // No pinhole is an ordinary outcome, an empty id and not an exception. The temporary
    // `PortMapping` lives to the end of the whole expression, and `run` blocks inside it, so the
    // task never outlasts its object.
    EXPECT_FALSE(run(rt, PortMapping(http, c).portmap_pinhole_add(4242)));
    EXPECT_FALSE(run(rt, PortMapping(http, config(1)).portmap_pinhole_add(4242)));
    EXPECT_TRUE(gw.actions("AddPinhole").empty());
}

// Runs one mapping and raises the flag whether it succeeds or throws. `pm` is a bare pointer, so
// the caller must keep the mapping alive until the runtime has stopped; the flag is shared and
// needs no such care.
core::Task<void> mapping_until_done(PortMapping* pm, std::shared_ptr<std::atomic<bool>> ended) {
    try {
        auto task = pm->portmap_task(4242, Proto::Udp);
        co_await std::move(task);
    } catch (const std::exception&) {
        // Stopped: what matters is that it ended.
    }
    ended->store(true);
}

// A quit never waits for the router: a search that nobody answers, or whose gateway holds its
// description back, ends as soon as the runtime stops, long before the search would give up.
TEST(SsdpStop, TheRuntimesStopEndsASearchThatIsUnansweredOrSlow) {
    for (const bool answering : {false, true}) {
        SCOPED_TRACE(answering ? "a gateway slow to describe itself" : "nobody answers");
        // Present only in the second round. Being declared before the runtime, the gateway is
        // destroyed after it.
        std::optional<fakes::FakeGateway> gw;
        // Two minutes is far longer than the limit checked at the end, so a quick finish can't
        // come from the gateway answering after all.
        if (answering) gw.emplace(fakes::FakeGateway::Options{.description_delay = std::chrono::minutes(2)});
        core::Runtime rt;
        core::HttpEngine http{rt};
        auto c = config(1);
        // One minute, also far past the limit: in the silent round only the stop can end the
        // search in time.
        c.search_ms = 60'000;
        PortMapping pm(http, c);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Spawned as the runtime's own work, so that `shutdown` stops it and counts it. A task
        // started through `run` would block this thread instead.
        rt.spawn("test mapping", mapping_until_done(&pm, ended));
        if (answering) {
            // Waits up to 20 s for the description to be asked for, so the stop lands in the
            // middle of that request and not in the search before it.
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 gw->descriptions_asked() == 0 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GT(gw->descriptions_asked(), 0);
        } else {
            // Nobody is there to report that the search has begun, so a fixed pause stands in for
            // it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the search is out
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(rt.shutdown(), 0u);  // nothing left running at the drain's end
        const auto took = std::chrono::steady_clock::now() - before;
        // A drained runtime alone doesn't show that the coroutine ran to its last line; the flag
        // does.
        EXPECT_TRUE(ended->load());
        // Leaves a busy machine plenty of room and is still well below the 60 s search and the 2
        // minute delay.
        EXPECT_LT(took, std::chrono::seconds(10))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// The fake speaks what a real client expects: upnpc maps through it. (upnpc, unlike the
// routine, gives up on a gateway reporting a reserved outside address, as the fake's default
// 203.0.113.7 is, so this gateway reports an ordinary one.)
TEST_F(SsdpGateway, RealUpnpcClientMapsThroughTheFake) {
    fakes::FakeGateway gw(fakes::FakeGateway::Options{.external_ip = "11.22.33.44"});
    // Runs the client once and collects what it prints. If it can't be started the text stays
    // empty, and the check below fails.
    const auto out = [] {
        std::string text;
        // Error output is joined to the normal output, so the client's own complaint appears in a
        // failed check. The two 5000s are the internal and the external port.
        FILE* p = ::popen("upnpc -m 127.0.0.1 -e 'Qel Vevu multiplayer' -a 127.0.0.5 5000 5000 TCP 2>&1", "r");
        if (!p) return text;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        ::pclose(p);
        return text;
    }();
    // The client prints the outside address only after finding the gateway and asking it, so this
    // covers the steps before the mapping.
    EXPECT_NE(out.find("11.22.33.44"), std::string::npos) << out;
    const auto adds = gw.actions("AddPortMapping");
    // Exactly one request, which also guards the index used below.
    ASSERT_EQ(adds.size(), 1u) << out;
    EXPECT_EQ(adds[0].args.at("NewInternalClient"), "127.0.0.5");
    EXPECT_EQ(adds[0].args.at("NewExternalPort"), "5000");
    EXPECT_EQ(adds[0].args.at("NewProtocol"), "TCP");
}

}  // namespace
}  // namespace ovik::multiplayer
