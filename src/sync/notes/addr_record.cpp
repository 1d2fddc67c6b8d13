#include "sync/notes/addr_record.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/ed25519.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"

namespace ovik::sync {
namespace {

using Obj = nlohmann::json;

const Obj* addr_member(const Obj& o, const char* key) {
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

Obj addr_object_of(std::string_view text, const char* what) {
    Obj o = core::json_read_strict(text);
    if (!o.is_object()) throw Error(std::string("a ") + what + " is not an object");
    return o;
}

std::uint64_t addr_unsigned(const Obj& v, const char* key) {
    if (!v.is_number_unsigned()) throw Error(std::string("`") + key + "` is not an unsigned number");
    return v.get<std::uint64_t>();
}

std::int64_t addr_signed(const Obj& v, const char* key) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw Error(std::string("`") + key + "` is out of range");
    if (!v.is_number_integer()) throw Error(std::string("`") + key + "` is not a whole number");
    return v.get<std::int64_t>();
}

std::string addr_text_of(const Obj& v, const char* key) {
    if (!v.is_string()) throw Error(std::string("`") + key + "` is not text");
    return v.get<std::string>();
}

const Obj& addr_required(const Obj& o, const char* key) {
    const Obj* v = addr_member(o, key);
    if (!v) throw Error(std::string("missing field `") + key + "`");
    return *v;
}

Addr addr_from_json(const Obj& o) {
    if (!o.is_object()) throw Error("an endpoint record is not an object");
    Addr a;
    const auto v = addr_unsigned(addr_required(o, "v"), "v");
    if (v > UINT32_MAX) throw Error("`v` is out of range");
    a.v = static_cast<std::uint32_t>(v);
    a.endpoint = addr_text_of(addr_required(o, "endpoint"), "endpoint");
    if (const Obj* r = addr_member(o, "relay"); r && !r->is_null()) a.relay = addr_text_of(*r, "relay");
    if (const Obj* list = addr_member(o, "addrs")) {
        if (!list->is_array()) throw Error("`addrs` is not a list");
        for (const auto& e : *list) a.addrs.push_back(addr_text_of(e, "addrs"));
    }
    if (const Obj* at = addr_member(o, "at")) a.at = addr_signed(*at, "at");
    return a;
}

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

Addr addr_read(std::string_view text) { return addr_from_json(addr_object_of(text, "endpoint record")); }

std::string addr_hash(Addr a) {
    a.at = 0;
    return core::bytes_sha256_hex(core::as_bytes(addr_write(a)));
}

std::string addr_seen_write(const AddrSeen& s) {
    nlohmann::ordered_json j;
    j["seq"] = s.seq;
    j["addr"] = addr_json(s.addr);
    return j.dump();
}

AddrSeen addr_seen_read(std::string_view text) {
    const Obj o = addr_object_of(text, "kept endpoint record");
    return AddrSeen{addr_unsigned(addr_required(o, "seq"), "seq"), addr_from_json(addr_required(o, "addr"))};
}

std::string addr_posted_write(const AddrPosted& p) {
    nlohmann::ordered_json j;
    j["seq"] = p.seq;
    j["at"] = p.at;
    j["hash"] = p.hash;
    return j.dump();
}

AddrPosted addr_posted_read(std::string_view text) {
    const Obj o = addr_object_of(text, "posted endpoint record");
    return AddrPosted{addr_unsigned(addr_required(o, "seq"), "seq"), addr_signed(addr_required(o, "at"), "at"),
                      addr_text_of(addr_required(o, "hash"), "hash")};
}

bool endpoint_id_valid(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const auto bytes = core::hex_decode(text);
    if (!bytes || bytes->size() != 32) return false;
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return core::ed25519_point_valid(key);
}

std::string addr_seen_key(std::string_view device) { return "addr:" + std::string(device); }
std::string addr_posted_key(std::string_view transport) { return "myaddr:" + std::string(transport); }

}  // namespace ovik::sync
