/*
 * Reads addresses from text and sorts them into special-purpose ranges by comparing leading bits;
 * no result means the address is public. The ranges overlap, so the first match decides and the
 * order of the tests is part of the result. An IPv6 address that carries an IPv4 one is unwrapped
 * first and judged by the IPv4 rules.
 */
#include "models/address_category.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace ovik::models {
namespace {

// Whether the first `bits` bits of `a` equal those of `prefix`.
bool in_prefix(const std::uint8_t* a, std::initializer_list<std::uint8_t> prefix, unsigned bits) {
    // Compares byte by byte, with a mask for the last partial byte; prefix bytes not listed count
    // as 0. For {172, 16} and 12 bits, 172 must match whole and then only the top 4 bits of the
    // next byte, so 172.16 to 172.31 match and 172.32 does not.
    const std::uint8_t* p = prefix.begin();
    for (unsigned i = 0; bits > 0; ++i) {
        const std::uint8_t pb = i < prefix.size() ? p[i] : 0;
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((a[i] & mask) != (pb & mask)) return false;
        bits -= take;
    }
    return true;
}

std::optional<IpCategory> v4_category(const std::uint8_t* a) {
    // This test and the next must precede the Reserved ranges, since 240/4 and 0/8 would otherwise
    // claim both addresses.
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return IpCategory::Broadcast;
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return IpCategory::Unspecified;
    if (a[0] == 127) return IpCategory::Loopback;
    if (in_prefix(a, {192, 168}, 16) || in_prefix(a, {10}, 8) || in_prefix(a, {172, 16}, 12)) return IpCategory::Private;
    if (in_prefix(a, {169, 254}, 16)) return IpCategory::LinkLocal;
    if (in_prefix(a, {100, 64}, 10)) return IpCategory::CarrierNat;
    if (in_prefix(a, {224}, 4)) return IpCategory::Multicast;
    if (in_prefix(a, {0}, 8) || in_prefix(a, {192, 0, 0}, 24) || in_prefix(a, {192, 0, 2}, 24) ||
        in_prefix(a, {192, 88, 99}, 24) || in_prefix(a, {198, 18}, 15) || in_prefix(a, {198, 51, 100}, 24) ||
        in_prefix(a, {203, 0, 113}, 24) || in_prefix(a, {240}, 4))
        return IpCategory::Reserved;
    return std::nullopt;
}

std::optional<IpCategory> v6_category(const std::uint8_t* a) {
    static const std::uint8_t zero[16] = {};
    if (std::memcmp(a, zero, 16) == 0) return IpCategory::Unspecified;
    if (std::memcmp(a, zero, 15) == 0 && a[15] == 1) return IpCategory::Loopback;
    if (in_prefix(a, {0xfc}, 7)) return IpCategory::UniqueLocal;
    if (in_prefix(a, {0xfe, 0x80}, 10)) return IpCategory::LinkLocal;
    if (in_prefix(a, {0xff}, 8)) return IpCategory::Multicast;
    // Everything outside 2000::/3 ends here, so the more specific categories above have to be
    // tested first. The ranges below are exceptions inside 2000::/3.
    if (!in_prefix(a, {0x20}, 3)) return IpCategory::Reserved;
    if (in_prefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32) || in_prefix(a, {0x20, 0x01}, 23) ||
        in_prefix(a, {0x3f, 0xff}, 20) || in_prefix(a, {0x20, 0x02}, 16))
        return IpCategory::Reserved;
    return std::nullopt;
}

}  // namespace

IpAddr IpAddr::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr out;
    out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
    return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    IpAddr out;
    if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
    out.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) return out;
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    // INET6_ADDRSTRLEN counts the terminator and is long enough for either family.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

const char* ip_category_name(IpCategory c) {
    switch (c) {
        case IpCategory::Unspecified: return "Unspecified";
        case IpCategory::Loopback: return "Loopback";
        case IpCategory::Private: return "Private";
        case IpCategory::LinkLocal: return "LinkLocal";
        case IpCategory::CarrierNat: return "CarrierNat";
        case IpCategory::Multicast: return "Multicast";
        case IpCategory::Broadcast: return "Broadcast";
        case IpCategory::UniqueLocal: return "UniqueLocal";
        case IpCategory::Reserved: return "Reserved";
    }
    return "";
}

std::optional<IpCategory> ip_category(const IpAddr& addr) {
    const std::uint8_t* a = addr.bytes.data();
    if (!addr.v6) return v4_category(a);
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const std::uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0) return v4_category(a + 12);
    return v6_category(a);
}

std::optional<IpAddr> host_ip_literal(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return IpAddr::parse(host);
}

}  // namespace ovik::models
