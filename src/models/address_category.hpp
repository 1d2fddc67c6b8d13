#pragma once
// Which special-purpose range an IP address falls in. The public fetch guard and the
// extension network broker refuse every address that is not public.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::models {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted IPv4 or textual IPv6 (no brackets, no zone); nothing otherwise.
    static std::optional<IpAddr> parse(std::string_view text);
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// In the order the classifier tests them.
enum class IpCategory {
    Unspecified,
    Loopback,
    Private,
    LinkLocal,
    CarrierNat,
    Multicast,
    Broadcast,
    UniqueLocal,
    Reserved,
};

const char* ip_category_name(IpCategory c);

// The address's range, or nothing for a public address. IPv4-mapped (::ffff:a.b.c.d) and
// NAT64 (64:ff9b::a.b.c.d) addresses are judged as the IPv4 address they carry.
std::optional<IpCategory> ip_category(const IpAddr& addr);

// The address literal a URL host names: every leading "[" and trailing "]" removed, then
// read as IPv4 or IPv6; nothing for a domain name.
std::optional<IpAddr> host_ip_literal(std::string_view host);

}  // namespace ovik::models
