#include "sync/ledger/entry.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace ovik::sync {

namespace {

bool entry_descends(const Entry& later, const Entry& earlier) {
    return later.parent == earlier.hash ||
           std::find(later.history.begin(), later.history.end(), earlier.hash) != later.history.end();
}

}  // namespace

bool entry_equal(const Entry& a, const Entry& b) { return a == b; }

Relation entry_relation(const Entry& ours, const Entry& theirs) {
    if (ours.hash == theirs.hash) return Relation::Same;
    const bool theirs_descends = entry_descends(theirs, ours);
    const bool ours_descends = entry_descends(ours, theirs);
    if (!theirs_descends) return ours_descends ? Relation::OursAhead : Relation::Diverged;
    if (!ours_descends) return Relation::TheirsAhead;
    // Each names the other: a deterministic tie-break both devices reach alike.
    if (theirs.ver != ours.ver) return theirs.ver > ours.ver ? Relation::TheirsAhead : Relation::OursAhead;
    if (theirs.device != ours.device) return theirs.device > ours.device ? Relation::TheirsAhead : Relation::OursAhead;
    return theirs.hash > ours.hash ? Relation::TheirsAhead : Relation::OursAhead;
}

bool entry_knows(const Entry& e, std::string_view hash) {
    return e.hash == hash || std::find(e.history.begin(), e.history.end(), hash) != e.history.end();
}

std::string aside_mark(std::string_view kept, std::string_view aside) {
    std::string input = "qel-sync/v1/aside";
    input.push_back('\0');
    input.append(kept);
    input.push_back('\0');
    input.append(aside);
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
}

std::optional<std::string> set_aside_against(const Entry& e, std::string_view hash) {
    const auto marked = [&](std::string_view kept) {
        return std::find(e.history.begin(), e.history.end(), aside_mark(kept, hash)) != e.history.end();
    };
    if (e.history.empty()) return std::nullopt;
    if (marked(e.hash)) return e.hash;
    for (const auto& h : e.history)
        if (marked(h)) return h;
    return std::nullopt;
}

bool entry_covers(const Entry& e, std::string_view hash) { return entry_knows(e, hash) || set_aside_against(e, hash); }

Entry entry_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                  std::optional<std::string> event) {
    Entry e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.ver = 1;
    e.hash = std::move(hash);
    e.at = at;
    e.device = std::move(device);
    e.event = std::move(event);
    return e;
}

Entry entry_next(const Entry& prev, std::string hash, bool deleted, std::int64_t at, std::string device,
                 std::optional<std::string> event) {
    Entry e;
    e.kind = prev.kind;
    e.id = prev.id;
    e.ver = prev.ver + 1;
    e.parent = prev.hash;
    e.history.push_back(prev.hash);
    for (const auto& h : prev.history) {
        if (e.history.size() >= kHistoryMax) break;
        if (h == hash || h == prev.hash) continue;
        e.history.push_back(h);
    }
    e.hash = std::move(hash);
    e.deleted = deleted;
    e.at = at;
    e.device = std::move(device);
    e.event = std::move(event);
    return e;
}

std::string tombstone_hash(std::string_view hash) {
    std::string input = "qel-sync/v1/deleted";
    input.push_back('\0');
    input.append(hash);
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
}

Entry entry_tombstone(const Entry& live, std::string device, std::int64_t at) {
    return entry_next(live, tombstone_hash(live.hash), true, at, std::move(device), std::nullopt);
}

nlohmann::json without_messages(const nlohmann::json& value) {
    if (!value.is_object()) return value;
    nlohmann::json copy = nlohmann::json::object();
    for (const auto& [name, member] : value.items())
        if (name != "messages") copy[name] = member;
    return copy;
}

nlohmann::ordered_json entry_to_json(const Entry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = e.kind;
    j["id"] = e.id;
    j["ver"] = e.ver;
    j["hash"] = e.hash;
    j["parent"] = e.parent ? nlohmann::ordered_json(*e.parent) : nlohmann::ordered_json(nullptr);
    j["history"] = e.history;
    j["deleted"] = e.deleted;
    j["at"] = e.at;
    j["device"] = e.device;
    j["event"] = e.event ? nlohmann::ordered_json(*e.event) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace ovik::sync
