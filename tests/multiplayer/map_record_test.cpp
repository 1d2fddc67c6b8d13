// Router mapping records: reading with defaults, the writer's form, and the checks removal and
// renewal make before anything reaches a router.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "multiplayer/portmap/map_record.hpp"

namespace ovik::multiplayer {
namespace {

using nlohmann::json;

// Turns a failure into its text, with "" for no failure. The tables below compare against "", so a
// check that threw an empty text would count as passing.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(MapRecord, MissingTailFieldsTakeTheirDefaultsAndRoundTrip) {
    // The same five fields by name and by position. The extra key `x` is accepted on reading and
    // gone from the written form.
    for (const char* text : {R"({"via":"upnp","gateway":"10.0.0.1","local_ip":"10.0.0.5","internal_port":8,"external_port":9,"x":1})",
                             R"(["upnp","10.0.0.1","10.0.0.5",8,9])"}) {
        SCOPED_TRACE(text);
        const auto r = read_map_record(json::parse(text));
        EXPECT_FALSE(r.nonce);
        EXPECT_EQ(r.lease, 0u);
        EXPECT_EQ(r.proto, Proto::Tcp);
        // The writer gives the named form even for a record read from an array, and spells out the
        // defaults: a null nonce, lease 0 and "tcp".
        EXPECT_EQ(serialize_map_record(r).dump(),
                  R"({"via":"upnp","gateway":"10.0.0.1","local_ip":"10.0.0.5","internal_port":8,"external_port":9,"nonce":null,"lease":0,"proto":"tcp"})");
        // Nothing to renew, so nothing is checked or sent.
        EXPECT_FALSE(check_renewable(r));
    }
    // 4294967295 is the largest 32-bit value, so a nonce word at the very top of its range must
    // survive both ways.
    const auto full = read_map_record(json::parse(R"(["pcp","10.0.0.1","10.0.0.5",8,9,[1,2,4294967295],3600,"udp"])"));
    EXPECT_EQ(serialize_map_record(full).dump(),
              R"({"via":"pcp","gateway":"10.0.0.1","local_ip":"10.0.0.5","internal_port":8,"external_port":9,"nonce":[1,2,4294967295],"lease":3600,"proto":"udp"})");
}

TEST(MapRecord, OutOfRangeOrMalformedFieldsRejectTheRecord) {
    // Leaves out `external_port` on purpose: each tail supplies it, and the base alone is the
    // missing-field case further down.
    const std::string base = R"("via":"pcp","gateway":"g","local_ip":"l","internal_port":1)";
    // Numbers stand one step outside their range: 65536 for a port, 4294967296 for a lease or a
    // nonce word. A nonce has exactly three words, and the protocol name is matched by case, so
    // "TCP" is refused.
    for (const char* tail : {R"("external_port":65536)", R"("external_port":-1)", R"("external_port":2,"lease":4294967296)",
                             R"("external_port":2,"nonce":[1,2])", R"("external_port":2,"nonce":[1,2,3,4])",
                             R"("external_port":2,"nonce":[1,2,4294967296])", R"("external_port":2,"nonce":"abc")",
                             R"("external_port":2,"proto":"TCP")", R"("external_port":2,"proto":"sctp")"}) {
        SCOPED_TRACE(tail);
        EXPECT_NE(failure_of([&] { read_map_record(json::parse("{" + base + "," + tail + "}")); }), "");
    }
    EXPECT_EQ(failure_of([&] { read_map_record(json::parse("{" + base + "}")); }), "missing field `external_port`");
    // Nine values, one more than the eight fields a record has.
    EXPECT_NE(failure_of([] { read_map_record(json::parse(R"(["upnp","g","l",1,2,null,0,"tcp",1])")); }), "");
}

TEST(MapRecord, RemovalAndRenewalChecks) {
    struct Case {
        const char* record;
        bool removable;
        const char* renewal;  // "": renews; "skip": lease 0; else the failure
    };
    // Removal is the stricter check in most respects: it refuses the unknown "PCP", a URL as
    // gateway and internal port 0, all of which renewal lets through. Renewal in turn insists on
    // an IPv4 local address, where removal of a upnp record takes an IPv6 one. The last two rows
    // differ only in the lease: 0 ends the renewal check before the address is looked at.
    const Case cases[] = {
        {R"(["upnp","192.168.1.1","192.168.1.37",80,80,null,3600])", true, ""},
        {R"(["natpmp","fe80::1","192.168.1.37",80,80,null,3600])", true, ""},
        {R"(["pcp","10.0.0.1","10.0.0.5",80,80,[1,2,3],3600])", true, ""},
        // A PCP record without its nonce cannot be removed, but renewal asks afresh.
        {R"(["pcp","10.0.0.1","10.0.0.5",80,80,null,3600])", false, ""},
        {R"(["pcp","10.0.0.1","not an ip",80,80,[1,2,3],3600])", false, "bad record"},
        {R"(["PCP","10.0.0.1","10.0.0.5",80,80,[1,2,3],3600])", false, ""},
        {R"(["upnp","http://10.0.0.1/","10.0.0.5",80,80,null,3600])", false, ""},
        {R"(["upnp","10.0.0.1","10.0.0.5",0,80,null,3600])", false, ""},
        {R"(["upnp","10.0.0.1","2001:db8::5",80,80,null,3600])", true, "bad record"},
        {R"(["upnp","10.0.0.1","2001:db8::5",80,80,null,0])", true, "skip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto r = read_map_record(json::parse(c.record));
        EXPECT_EQ(failure_of([&] { check_removable(r); }), c.removable ? "" : "bad record");
        // Starts false so that a throwing check leaves it false; the comparison below then ties a
        // true result to an empty failure text.
        bool renews = false;
        const auto failure = failure_of([&] { renews = check_renewable(r); });
        if (std::string(c.renewal) == "skip") {
            EXPECT_EQ(failure, "");
            EXPECT_FALSE(renews);
        } else {
            EXPECT_EQ(failure, c.renewal);
            EXPECT_EQ(renews, failure.empty());
        }
    }
}

TEST(MapRecord, DescriptionFollowsTheProtocolAndGatewayTheLocalAddress) {
    EXPECT_EQ(map_description(Proto::Udp), "Qel Vevu sync");
    EXPECT_EQ(map_description(Proto::Tcp), "Qel Vevu multiplayer");
    using boost::asio::ip::make_address_v4;
    // Only the last octet changes, to 1; no router is asked.
    EXPECT_EQ(pcp_gateway(make_address_v4("10.0.0.5")).to_string(), "10.0.0.1");
    EXPECT_EQ(pcp_gateway(make_address_v4("192.168.1.37")).to_string(), "192.168.1.1");
}

}  // namespace
}  // namespace ovik::multiplayer
