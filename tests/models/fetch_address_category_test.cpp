/*
 * Checks how an IP address is sorted into a named range and how the host part of a URL is read as
 * an address. A helper chains parsing, classification and naming into one text, so a table row is
 * just an address and the expected word. The other tests cover the yes-or-no form of the same
 * classification and the reader that accepts address literals but no names. The tests share no
 * state and can run in any order.
 */
#include "models/address_category.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models/netguard.hpp"

namespace ovik::models {
namespace {

// An address without a category comes back as "public". Text that does not parse gets a wording of
// its own, so a mistyped table row fails instead of passing as public.
std::string category_of(const std::string& text) {
    const auto ip = IpAddr::parse(text);
    if (!ip) return "not an address";
    const auto c = ip_category(*ip);
    return c ? ip_category_name(*c) : "public";
}

TEST(AddressCategory, ClassifiesEveryRangeAtItsEdges) {
    const struct {
        const char* addr;
        const char* category;
    } cases[] = {
        // IPv4, in the classifier's order; each range with a neighbour just outside it.
        {"255.255.255.255", "Broadcast"},
        {"0.0.0.0", "Unspecified"},
        {"0.1.2.3", "Reserved"},
        {"127.0.0.1", "Loopback"},
        {"127.255.255.254", "Loopback"},
        {"10.0.0.1", "Private"},
        {"10.255.255.255", "Private"},
        {"11.0.0.1", "public"},
        {"172.15.0.1", "public"},
        {"172.16.0.1", "Private"},
        {"172.31.255.255", "Private"},
        {"172.32.0.1", "public"},
        {"192.168.1.1", "Private"},
        {"192.169.0.1", "public"},
        {"169.254.10.10", "LinkLocal"},
        {"100.63.255.255", "public"},
        {"100.64.0.1", "CarrierNat"},
        {"100.127.255.255", "CarrierNat"},
        {"100.128.0.0", "public"},
        {"224.0.0.1", "Multicast"},
        {"239.255.255.255", "Multicast"},
        {"192.0.0.8", "Reserved"},
        {"192.0.2.1", "Reserved"},
        {"192.88.99.1", "Reserved"},
        {"198.18.0.1", "Reserved"},
        {"198.19.255.255", "Reserved"},
        {"198.20.0.1", "public"},
        {"198.51.100.7", "Reserved"},
        {"203.0.113.9", "Reserved"},
        {"240.0.0.1", "Reserved"},
        {"255.255.255.254", "Reserved"},
        {"8.8.8.8", "public"},
        {"1.1.1.1", "public"},
        // IPv6.
        {"::", "Unspecified"},
        {"::1", "Loopback"},
        {"fd12::1", "UniqueLocal"},
        {"fc00::1", "UniqueLocal"},
        {"fe80::1", "LinkLocal"},
        {"febf::1", "LinkLocal"},
        {"ff02::1", "Multicast"},
        {"fec0::1", "Reserved"},
        {"::2", "Reserved"},
        {"1000::1", "Reserved"},
        {"2001:db8::1", "Reserved"},
        {"2001::1", "Reserved"},
        {"2001:1ff::1", "Reserved"},
        {"2001:200::1", "public"},
        {"2002::1", "Reserved"},
        {"3fff::1", "Reserved"},
        {"3fff:1000::1", "public"},
        {"2600::1", "public"},
        {"2a00:1450::1", "public"},
        // IPv4 carried in IPv6 is judged as IPv4.
        {"::ffff:192.168.1.1", "Private"},
        {"::ffff:127.0.0.1", "Loopback"},
        {"::ffff:8.8.8.8", "public"},
        {"64:ff9b::7f00:1", "Loopback"},
        {"64:ff9b::a01:203", "Private"},
        {"64:ff9b::808:808", "public"},
        {"64:ff9b:1::1", "Reserved"},
    };
    for (const auto& c : cases) EXPECT_EQ(category_of(c.addr), c.category) << c.addr;
}

TEST(AddressCategory, SpecialMeansAnythingButPublic) {
    // Dereferencing the parse result is valid just for text that parses, so these lines must keep
    // to well-formed literals.
    EXPECT_FALSE(is_special_addr(*IpAddr::parse("93.184.216.34")));
    EXPECT_FALSE(is_special_addr(*IpAddr::parse("2606:2800:220:1::1")));
    // The samples come from different categories and include a mapped IPv4 address, since
    // belonging to a category at all is what makes an address special.
    for (const char* a : {"127.0.0.1", "10.1.2.3", "100.64.0.1", "198.18.0.1", "2001:db8::1", "fe80::1", "::ffff:10.0.0.1"})
        EXPECT_TRUE(is_special_addr(*IpAddr::parse(a))) << a;
}

TEST(AddressCategory, HostLiteralReadsAddressesOnly) {
    EXPECT_EQ(host_ip_literal("[::1]"), IpAddr::parse("::1"));
    EXPECT_EQ(host_ip_literal("10.0.0.2"), IpAddr::v4_of(10, 0, 0, 2));
    // Surrounding brackets are stripped even when doubled.
    EXPECT_EQ(host_ip_literal("[[::ffff:1.2.3.4]]"), IpAddr::parse("::ffff:1.2.3.4"));
    // Near misses give no address instead of a guess: empty brackets, three parts, a leading zero,
    // a zone suffix and trailing text are refused just like names.
    for (const char* host : {"example.com", "localhost", "", "[]", "1.2.3", "01.2.3.4", "[fe80::1%eth0]", "::1x"})
        EXPECT_EQ(host_ip_literal(host), std::nullopt) << host;
}

}  // namespace
}  // namespace ovik::models
