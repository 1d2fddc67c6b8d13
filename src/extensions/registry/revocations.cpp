/*
 * Decides whether a downloaded revocation list is accepted, converts lists to and from their
 * stored text, and looks up whether a version is withdrawn. Reading is in two layers: the read
 * functions settle the shape of the JSON, and revocations_parse adds the signature, type, key,
 * time and content rules. The stored text goes through revocation_list_read alone, so those
 * further rules are applied before storing and not at each load.
 */
#include "extensions/registry/revocations.hpp"

#include "core/utf8.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {
namespace {

using nlohmann::json;
using namespace signed_json;

// A bound that is missing or null stays empty, which leaves the range open on that side:
// {"max":"2.0.0"} covers everything up to and including 2.0.0.
bool read_range(const json& j, VersionRange& r) {
    static const std::vector<std::string> names{"min", "max"};
    std::vector<const json*> s;
    if (!record(j, names, 0, s)) return false;
    for (int i = 0; i < 2; ++i) {
        if (!s[i] || s[i]->is_null()) continue;
        std::string t;
        if (!read_text(*s[i], t)) return false;
        (i == 0 ? r.min : r.max) = t;
    }
    return true;
}

bool read_entry(const json& j, Revocation& e) {
    static const std::vector<std::string> names{"id", "versions", "ranges", "reason"};
    std::vector<const json*> s;
    // id, versions, ranges, reason: the array form lists all four; the object needs id and reason.
    if (j.is_array()) {
        if (j.size() != 4) return false;
    }
    if (!record(j, names, 0, s)) return false;
    // The pointers are tested first because record leaves a slot null for an absent field. Whether
    // the id is well formed is judged later, by revocation_entries_valid.
    if (!s[0] || !s[3] || !read_text(*s[0], e.id) || !read_text(*s[3], e.reason)) return false;
    // Versions and ranges may each be absent here; an entry with neither is refused by
    // revocation_entries_valid.
    if (s[1] && !read_texts(*s[1], e.versions)) return false;
    if (s[2]) {
        if (!s[2]->is_array()) return false;
        for (const auto& r : *s[2]) {
            VersionRange range;
            if (!read_range(r, range)) return false;
            e.ranges.push_back(std::move(range));
        }
    }
    return true;
}

std::optional<RevocationList> read_list(const json& j) {
    std::vector<const json*> s;
    static const std::vector<std::string> names{"type", "v", "kid", "issued_at", "entries"};
    RevocationList list;
    // The slots are dereferenced without a null test, so record has to come first in this chain
    // and refuse a list with a missing field.
    if (!record(j, names, 5, s) || !read_text(*s[0], list.type) ||
        !read_u32(*s[1], list.v) || !read_text(*s[2], list.kid) || !read_i64(*s[3], list.issued_at) ||
        !s[4]->is_array())
        return std::nullopt;
    list.entries.reserve(s[4]->size());
    for (const auto& e : *s[4]) {
        Revocation r;
        // One unreadable entry refuses the whole list; skipping it would silently lose a
        // withdrawal.
        if (!read_entry(e, r)) return std::nullopt;
        list.entries.push_back(std::move(r));
    }
    return list;
}

bool valid_reason(const std::string& reason) {
    // UTF-8 is checked before the trimming, and a reason made only of white space counts as empty.
    if (!core::valid_utf8(reason) || core::trim_unicode_space(reason).empty()) return false;
    return valid_text_len(reason, 300, false);
}

}  // namespace

std::optional<RevocationList> revocation_list_read(std::string_view text) {
    const auto j = parse(text);
    if (!j) return std::nullopt;
    return read_list(*j);
}

// Empty versions, empty ranges and open bounds are left out, and the reader takes their absence as
// the same thing, so a written list reads back equal.
std::string revocation_list_write(const RevocationList& list) {
    nlohmann::ordered_json j;
    j["type"] = list.type;
    j["v"] = list.v;
    j["kid"] = list.kid;
    j["issued_at"] = list.issued_at;
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : list.entries) {
        nlohmann::ordered_json o;
        o["id"] = e.id;
        if (!e.versions.empty()) o["versions"] = e.versions;
        if (!e.ranges.empty()) {
            auto ranges = nlohmann::ordered_json::array();
            for (const auto& r : e.ranges) {
                // Made an object explicitly: a range open on both sides must be written as {},
                // while a default value would be written as null.
                nlohmann::ordered_json ro = nlohmann::ordered_json::object();
                if (r.min) ro["min"] = *r.min;
                if (r.max) ro["max"] = *r.max;
                ranges.push_back(std::move(ro));
            }
            o["ranges"] = std::move(ranges);
        }
        o["reason"] = e.reason;
        entries.push_back(std::move(o));
    }
    j["entries"] = std::move(entries);
    return j.dump();
}

bool revocation_entries_valid(const std::vector<Revocation>& entries) {
    for (const auto& e : entries) {
        if (!valid_ext_id(e.id)) return false;
        // Such an entry could never match any version, so it is treated as a malformed list.
        if (e.versions.empty() && e.ranges.empty()) return false;
        for (const auto& v : e.versions)
            if (!valid_version(v)) return false;
        for (const auto& r : e.ranges)
            if ((r.min && !valid_version(*r.min)) || (r.max && !valid_version(*r.max))) return false;
        if (!valid_reason(e.reason)) return false;
    }
    return true;
}

RevocationList revocations_parse(std::span<const std::uint8_t> body, const RegistryKeys& keys, std::int64_t now,
                                 std::optional<std::int64_t> accepted_issued_at) {
    // The signature is checked before the list is read, and only the verified payload is used from
    // here on.
    const auto verified = envelope_verify(body, kRevocationsMaxBytes, kRevocationsDomain, keys);
    auto list = revocation_list_read(as_text(verified.payload));
    if (!list) fail("reg_bad_format");
    if (list->type != "qelext-revocations" || list->v != 1 || list->entries.size() > kRevocationsMaxEntries)
        fail("reg_bad_format");
    // The key named inside the list must be the one the envelope verified under.
    if (list->kid != verified.kid) fail("reg_kid");
    // One hour of clock difference is tolerated: with now at 10000, a list issued at 13600 passes
    // and one at 13601 fails.
    if (list->issued_at > now + 3600) fail("reg_list_future");
    // An equal issue time passes, so the list already held can be downloaded again.
    if (accepted_issued_at && list->issued_at < *accepted_issued_at) fail("reg_list_older");
    if (!revocation_entries_valid(list->entries)) fail("reg_bad_format");
    return std::move(*list);
}

// Returns the reason of the first matching entry. Several entries may share an id, so a miss in
// one moves on to the next. Versions are matched by version_compare and not as text, and both
// bounds are inclusive: a range from 1.0.0 to 1.2.0 covers 1.2.0 itself.
std::optional<std::string> revocation_reason(const RevocationList& list, std::string_view id, std::string_view version) {
    for (const auto& e : list.entries) {
        if (e.id != id) continue;
        for (const auto& v : e.versions)
            if (version_compare(v, version) == 0) return e.reason;
        for (const auto& r : e.ranges) {
            const bool above_min = !r.min || version_compare(version, *r.min) >= 0;
            const bool below_max = !r.max || version_compare(version, *r.max) <= 0;
            if (above_min && below_max) return e.reason;
        }
    }
    return std::nullopt;
}

}  // namespace ovik::extensions
