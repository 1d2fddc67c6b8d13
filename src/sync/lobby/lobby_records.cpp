/*
 * Reads and builds the lobby's JSON records, and derives the hashes, the commitment and the
 * comparison code that tie them together. Every field read goes through lobby_member_ptr, which
 * gives null for a missing member or a body that is no object, so the readers above it need no
 * checks of their own for that. Plain Json sorts its keys and serves texts that are hashed or
 * sealed; ordered_json keeps the order written and serves the stored row and the page's views.
 */
#include "sync/lobby/lobby_records.hpp"

#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "sync/group/group_key.hpp"

namespace ovik::sync {

namespace {

using Json = nlohmann::json;

const Json* lobby_member_ptr(const Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// The JSON library parses 1 as unsigned and -1 as signed, and counts both as integers, so the two
// cases are read apart. An unsigned 9223372036854775808 is one above the signed maximum and gives
// none instead of wrapping to a negative. 1.0 is a float and gives none as well.
std::optional<std::int64_t> lobby_i64_of(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

std::string lobby_key_hex(const core::Key& key) { return core::hex(key); }

}  // namespace

bool lobby_kind_is(const Json& body, std::string_view kind) {
    const auto* v = lobby_member_ptr(body, "v");
    const auto* t = lobby_member_ptr(body, "t");
    return v && v->is_number_integer() && lobby_i64_of(v) == 1 && t && t->is_string() &&
           t->get_ref<const std::string&>() == kind;
}

std::string lobby_text(const Json& body, std::string_view key) {
    const auto* v = lobby_member_ptr(body, key);
    return v && v->is_string() ? v->get<std::string>() : std::string{};
}

std::optional<std::int64_t> lobby_i64(const Json& body, std::string_view key) { return lobby_i64_of(lobby_member_ptr(body, key)); }

std::optional<core::Key> lobby_key(const Json& body, std::string_view key) {
    const auto* v = lobby_member_ptr(body, key);
    if (!v || !v->is_string()) return std::nullopt;
    return key_from_hex(v->get_ref<const std::string&>());
}

std::string lobby_name_cut(const Json& body) {
    return std::string(core::utf8_prefix(lobby_text(body, "name"), kLobbyNameChars));
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

core::Key sha256_parts(std::initializer_list<std::span<const std::uint8_t>> parts) {
    core::Bytes all;
    // With no separators, "ab" and "c" would hash like "a" and "bc". The callers here avoid that
    // by putting a fixed label first and only 32-byte values after it; a part of varying length
    // would need its own delimiter.
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    const auto digest = core::sha256(all);
    // The joined buffer held nonces, so it is wiped once hashed.
    core::wipe(all);
    core::Key out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

// Both sides must pass the asker's key and nonce in the asker's places, whichever side they are,
// or their codes differ. The code is the first four bytes of the digest: one that starts 1a2b3c4d
// shows as "1a2b-3c4d".
std::string lobby_code(const core::Key& asker_public, const core::Key& member_public, const core::Key& asker_nonce,
                       const core::Key& member_nonce) {
    const auto digest =
        sha256_parts({text_bytes(kLobbyCodeLabel), asker_public, member_public, asker_nonce, member_nonce});
    const auto hex = lobby_key_hex(digest);
    return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

// The nonce is hashed together with the public key, so a commitment made for one key does not
// match a reveal checked against another. The turn recomputes this value when the asker's nonce
// arrives.
core::Key lobby_commit(const core::Key& request_public, const core::Key& nonce) {
    return sha256_parts({text_bytes(kLobbyCommitLabel), request_public, nonce});
}

Json lobby_advert_body(std::string_view device, const core::Key& public_key, std::string_view name,
                       std::string_view group, std::int64_t since) {
    // The order written here does not matter, since the object sorts its keys. A new or renamed
    // field does: it changes the hash, and a kept advert is then posted again.
    return Json{{"v", 1},          {"t", "member"}, {"device", device}, {"public", lobby_key_hex(public_key)},
                {"name", name},    {"group", group}, {"since", since}};
}

std::string lobby_advert_hash(const Json& body_without_at) {
    // The dump without arguments has no spaces or line breaks. Any other formatting would give a
    // different hash for the same advert.
    const auto text = body_without_at.dump();
    return core::bytes_sha256_hex(text_bytes(text));
}

std::optional<LobbyPosted> lobby_posted_read(const Json& value) {
    static constexpr const char* names[] = {"id", "del", "hash", "at"};
    const Json* f[4] = {};
    if (value.is_object()) {
        for (int i = 0; i < 4; ++i) f[i] = lobby_member_ptr(value, names[i]);
    } else if (value.is_array() && value.size() == 4) {
        // The array form depends on position alone: id, del, hash, at, as in the names above.
        for (std::size_t i = 0; i < 4; ++i) f[i] = &value[i];
    } else {
        return std::nullopt;
    }
    // The first three fields must be texts. Their content is not checked here, so users of del
    // test its length and digits themselves.
    for (int i = 0; i < 3; ++i)
        if (!f[i] || !f[i]->is_string()) return std::nullopt;
    const auto at = lobby_i64_of(f[3]);
    if (!at) return std::nullopt;
    return LobbyPosted{f[0]->get<std::string>(), f[1]->get<std::string>(), f[2]->get<std::string>(), *at};
}

nlohmann::ordered_json lobby_posted_json(const LobbyPosted& posted) {
    return nlohmann::ordered_json{{"id", posted.id}, {"del", posted.del}, {"hash", posted.hash}, {"at", posted.at}};
}

std::string lobby_grant_context(std::string_view rid, const core::Key& request_public, const core::Key& member_public) {
    // The rid and the two keys make the context differ from one request or member to the next. The
    // keys' order is part of it: swapped, they give another text.
    std::string out = "qel-sync/v1/lobby-grant|";
    out += rid;
    out += '|';
    core::hex_push(request_public, out);
    out += '|';
    core::hex_push(member_public, out);
    return out;
}

std::string grant_payload_text(std::string_view by, std::string_view dek_hex, std::string_view epoch_hex,
                               const std::vector<Member>& roster) {
    Json roster_json = Json::array();
    // Going through text turns each member into a plain Json object with sorted keys, whatever
    // order member_json writes.
    for (const auto& m : roster) roster_json.push_back(Json::parse(member_json(m).dump()));
    Json payload{{"by", by}, {"dek", dek_hex}, {"epoch", epoch_hex}, {"roster", std::move(roster_json)}};
    auto text = payload.dump();
    // The payload object held the keys as texts too.
    for (auto* key : {"dek", "epoch"}) core::wipe(payload[key].get_ref<std::string&>());
    return text;
}

std::optional<GrantPayload> grant_payload_read(std::string_view text) {
    auto doc = core::json_read_strict_or_discarded(text);
    if (!doc.is_object()) return std::nullopt;
    GrantPayload out;
    const auto dek = lobby_key(doc, "dek");
    const auto epoch = lobby_key(doc, "epoch");
    // The key texts in the parsed document are wiped before the check below, so a payload refused
    // for one bad key does not leave the other behind in it.
    for (auto* key : {"dek", "epoch"})
        if (auto* v = doc.contains(key) ? &doc[key] : nullptr; v && v->is_string()) core::wipe(v->get_ref<std::string&>());
    if (!dek || !epoch) return std::nullopt;
    out.dek = *dek;
    out.epoch = *epoch;
    out.by = std::string(core::utf8_prefix(lobby_text(doc, "by"), kLobbyNameChars));
    // A missing or unreadable roster does not refuse the grant, since the two keys are what it
    // cannot do without.
    if (const auto* r = lobby_member_ptr(doc, "roster"))
        if (auto roster = members_read(*r)) out.roster = std::move(*roster);
    return out;
}

nlohmann::ordered_json lobby_group_json(const LobbyGroup& group) {
    auto devices = nlohmann::ordered_json::array();
    for (const auto& d : group.devices) devices.push_back({{"device", d.device}, {"name", d.name}});
    nlohmann::ordered_json out;
    out["group"] = group.group;
    out["mine"] = group.mine;
    out["devices"] = std::move(devices);
    // An unknown start is written as null, so the page finds the member in either case.
    out["since"] = group.since ? nlohmann::ordered_json(*group.since) : nlohmann::ordered_json(nullptr);
    out["order_known"] = group.order_known;
    out["join_here"] = group.join_here;
    return out;
}

nlohmann::ordered_json join_view_json(const JoinView& view) {
    auto codes = nlohmann::ordered_json::array();
    for (const auto& c : view.codes) codes.push_back({{"device", c.device}, {"name", c.name}, {"code", c.code}});
    nlohmann::ordered_json out;
    out["state"] = view.state;
    out["group"] = view.group;
    out["codes"] = std::move(codes);
    out["by"] = view.by ? nlohmann::ordered_json(*view.by) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json lobby_asking_json(const std::vector<LobbyAsking>& asks) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : asks) out.push_back({{"rid", a.rid}, {"name", a.name}, {"code", a.code}});
    return out;
}

nlohmann::ordered_json lobby_look_json(const std::vector<LobbyGroup>& groups, const JoinView& join,
                                       const LobbyPending& pending) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& g : groups) list.push_back(lobby_group_json(g));
    nlohmann::ordered_json out;
    out["groups"] = std::move(list);
    out["join"] = join_view_json(join);
    // A waiting key is written as a two-element array, such as ["name", true], and none as null.
    out["pending"] = pending ? nlohmann::ordered_json::array({pending->first, pending->second})
                             : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace ovik::sync
