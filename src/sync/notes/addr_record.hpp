#pragma once
// A device's direct endpoint record (`Addr`): where its direct-sync endpoint listens, as the
// device publishes it through the mailboxes, with the copies kept of it: the newest one
// received from each other device and what this device last posted on each transport.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/record_decode.hpp"

namespace ovik::sync {

struct Addr {
    std::uint32_t v = 1;
    std::string endpoint;                // 64 lower-case hex digits of an Ed25519 public key
    std::optional<std::string> relay;    // none: the endpoint runs without a relay
    std::vector<std::string> addrs;      // "1.2.3.4:5" or "[::1]:5"
    std::int64_t at = 0;                 // Unix ms of publishing; 0 in the kept and hashed form
    bool operator==(const Addr&) const = default;
};

// A received copy: the record's seq and its body.
struct AddrSeen {
    std::uint64_t seq = 0;
    Addr addr;
};

// What this device last posted on one transport.
struct AddrPosted {
    std::uint64_t seq = 0;
    std::int64_t at = 0;
    std::string hash;  // SHA-256 hex of the Addr written with `at` 0
};

inline constexpr std::int64_t kAddrRepostMs = 2'160'000'000;  // 25 days
inline constexpr std::int64_t kAddrDialWindowMs = 2'592'000'000;  // 30 days

// Compact JSON, keys in field order.
std::string addr_write(const Addr& a);
// `v` and `endpoint` required; a repeated key, a wrong type or trailing text throws core::Error
// with the record reader's text and place (sync/notes/record_json.hpp).
Addr addr_read(std::string_view text);
// SHA-256 hex of the record written with `at` 0.
std::string addr_hash(Addr a);

std::string addr_seen_write(const AddrSeen& s);
AddrSeen addr_seen_read(std::string_view text);
std::string addr_posted_write(const AddrPosted& p);
AddrPosted addr_posted_read(std::string_view text);

// 64 lower-case hex digits that decode to a point of the Ed25519 curve.
bool endpoint_id_valid(std::string_view text);

// The sync_state keys: a received copy per device, this device's post per transport.
std::string addr_seen_key(std::string_view device);
std::string addr_posted_key(std::string_view transport);

}  // namespace ovik::sync

// The records as their reader takes them: objects only, by key.
namespace ovik::ipc {

template <>
struct Record<sync::Addr> {
    using A = sync::Addr;
    static constexpr std::string_view name = "Addr";
    static constexpr auto fields = std::tuple{
        field::required("v", &A::v),
        field::required("endpoint", &A::endpoint),
        field::optional("relay", &A::relay),
        field::defaulted("addrs", &A::addrs),
        field::defaulted("at", &A::at),
    };
};

template <>
struct Record<sync::AddrSeen> {
    using S = sync::AddrSeen;
    static constexpr std::string_view name = "Seen";
    static constexpr auto fields = std::tuple{
        field::required("seq", &S::seq),
        field::required("addr", &S::addr),
    };
};

template <>
struct Record<sync::AddrPosted> {
    using P = sync::AddrPosted;
    static constexpr std::string_view name = "Posted";
    static constexpr auto fields = std::tuple{
        field::required("seq", &P::seq),
        field::required("at", &P::at),
        field::required("hash", &P::hash),
    };
};

}  // namespace ovik::ipc
