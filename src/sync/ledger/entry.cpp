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

namespace {

constexpr const char* kEntryFieldNames[] = {"kind", "id", "ver", "hash", "parent", "history", "deleted", "at", "device", "event"};

bool entry_field_text(const nlohmann::json* v, std::string& out) {
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
bool entry_field_opt_text(const nlohmann::json* v, std::optional<std::string>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
bool entry_field_i64(const nlohmann::json* v, std::int64_t& out) {
    if (!v) return false;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
        return true;
    }
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(v->get<std::uint64_t>());
        return true;
    }
    return false;
}

}  // namespace

std::optional<Entry> entry_from_json(const nlohmann::json& value) {
    const nlohmann::json* f[10] = {};
    if (value.is_object()) {
        for (std::size_t i = 0; i < 10; ++i) {
            auto it = value.find(kEntryFieldNames[i]);
            if (it != value.end()) f[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() > 10) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) f[i] = &value[i];
    } else {
        return std::nullopt;
    }
    Entry e;
    if (!entry_field_text(f[0], e.kind) || !entry_field_text(f[1], e.id) || !entry_field_i64(f[2], e.ver) || !entry_field_text(f[3], e.hash) ||
        !entry_field_opt_text(f[4], e.parent))
        return std::nullopt;
    if (f[5]) {
        if (!f[5]->is_array() || f[5]->size() > kHistoryMax) return std::nullopt;
        for (const auto& h : *f[5]) {
            if (!h.is_string()) return std::nullopt;
            e.history.push_back(h.get<std::string>());
        }
    }
    if (!f[6] || !f[6]->is_boolean()) return std::nullopt;
    e.deleted = f[6]->get<bool>();
    if (!entry_field_i64(f[7], e.at) || !entry_field_text(f[8], e.device) || !entry_field_opt_text(f[9], e.event)) return std::nullopt;
    return e;
}

}  // namespace ovik::sync
