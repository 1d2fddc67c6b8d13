/*
 * Turns the endpoint record and its two bookkeeping forms into compact JSON and back, and checks
 * endpoint ids. Writing and hashing are tied together: the hash is taken over the written text, so
 * a change to the output also changes the hashes that publishing compares.
 */
#include "sync/notes/addr_record.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "sync/notes/record_json.hpp"

namespace ovik::sync {
namespace {

// The ordered type keeps insertion order, where plain nlohmann::json would sort the keys and give
// a different hash. An absent relay is written as null, not left out.
nlohmann::ordered_json addr_json(const Addr& a) {
    nlohmann::ordered_json j;
    j["v"] = a.v;
    j["endpoint"] = a.endpoint;
    j["relay"] = a.relay ? nlohmann::ordered_json(*a.relay) : nlohmann::ordered_json(nullptr);
    j["addrs"] = a.addrs;
    j["at"] = a.at;
    return j;
}

}  // namespace

std::string addr_write(const Addr& a) { return addr_json(a).dump(); }

Addr addr_read(std::string_view text) { return record_read<Addr>(text); }

std::string addr_hash(Addr a) {
    // Clears the time on the by-value copy, so records that differ only in `at`, say 0 and 1000,
    // hash alike and the caller's record keeps its time.
    a.at = 0;
    return core::bytes_sha256_hex(core::as_bytes(addr_write(a)));
}

std::string addr_seen_write(const AddrSeen& s) {
    nlohmann::ordered_json j;
    j["seq"] = s.seq;
    j["addr"] = addr_json(s.addr);
    return j.dump();
}

AddrSeen addr_seen_read(std::string_view text) { return record_read<AddrSeen>(text); }

std::string addr_posted_write(const AddrPosted& p) {
    nlohmann::ordered_json j;
    j["seq"] = p.seq;
    j["at"] = p.at;
    j["hash"] = p.hash;
    return j.dump();
}

AddrPosted addr_posted_read(std::string_view text) { return record_read<AddrPosted>(text); }

bool endpoint_id_valid(std::string_view text) {
    if (text.size() != 64) return false;
    // Upper case is refused, so each key has a single accepted spelling.
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const auto bytes = core::hex_decode(text);
    if (!bytes || bytes->size() != 32) return false;
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // Not every 32-byte value is a curve point, so well-formed hex can still fail here.
    return core::ed25519_point_valid(key);
}

std::string addr_seen_key(std::string_view device) { return "addr:" + std::string(device); }
std::string addr_posted_key(std::string_view transport) { return "myaddr:" + std::string(transport); }

}  // namespace ovik::sync
