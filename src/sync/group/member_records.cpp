/*
 * Translates members, kept items, rotations and denials to and from JSON. A record may arrive as
 * an object or as a positional array; fields_of brings both to one list of field pointers in rule
 * order, and the take_ helpers then check each type and copy the value out. Any failure gives
 * nothing for the whole record, so callers never get a half-read one. The writers produce the
 * object form alone.
 */
#include "sync/group/member_records.hpp"

#include <array>
#include <limits>
#include <span>

#include "core/json_optional.hpp"

namespace ovik::sync {

namespace {

using Json = nlohmann::json;

// How a field may be absent: left out of the object form, and left off the end of the array.
struct FieldRule {
    // The key in the object form; the rule's place in its table is the index in the array form.
    const char* name;
    bool object_may_miss;
    bool array_may_miss;
};

// The fields of `value` in rule order (nullptr where absent), or nothing when the record's
// shape is wrong: neither object nor array, an array longer than the fields, or a required
// field missing.
template <std::size_t N>
std::optional<std::array<const Json*, N>> fields_of(const Json& value, const std::array<FieldRule, N>& rules) {
    // Value-initialised to nullptr, which is how a field that may be missing shows up as absent.
    // The other pointers lead into `value` and hold only while it lives.
    std::array<const Json*, N> out{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            // Keys without a rule are ignored here, whereas surplus array items are refused below.
            // A key holding null counts as present; the take_ helpers decide whether null will do.
            const auto it = value.find(rules[i].name);
            if (it != value.end())
                out[i] = &*it;
            else if (!rules[i].object_may_miss)
                return std::nullopt;
        }
        return out;
    }
    // For the seven member fields, an array of five passes, as only `removed` and `replaced_by`
    // are missing. One of four lacks `added_at` and fails, and one of eight is too long.
    if (!value.is_array() || value.size() > N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        if (i < value.size())
            out[i] = &value[i];
        else if (!rules[i].array_may_miss)
            return std::nullopt;
    }
    return out;
}

bool take_text(const Json* v, std::string& out) {
    // A required text may be empty, but neither absent nor null.
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// Absent or null is none; anything but a string is unreadable.
bool take_optional_text(const Json* v, std::optional<std::string>& out) {
    // Leaves `out` untouched, so it stays empty in a freshly made record.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool take_i64(const Json* v, std::int64_t& out) {
    if (!v) return false;
    // Must come before the signed case, because is_number_integer() is true for unsigned values
    // too. Without the range check 9223372036854775808 would turn into a negative number; here it
    // is refused.
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(n);
        return true;
    }
    // Refuses fractions, even 5.0, which the parser holds as a float.
    if (!v->is_number_integer()) return false;
    out = v->get<std::int64_t>();
    return true;
}

bool take_u64(const Json* v, std::uint64_t& out) {
    // The parser holds integers without a minus sign as unsigned, so -1 and 1.5 both fail here.
    if (!v || !v->is_number_unsigned()) return false;
    out = v->get<std::uint64_t>();
    return true;
}

bool take_texts(const Json* v, std::vector<std::string>& out) {
    if (!v || !v->is_array()) return false;
    for (const Json& item : *v) {
        // Items taken before a bad one remain in `out`; the caller drops the whole record, so they
        // are never seen.
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// The order is the array form itself and must match the names bound in member_read. `endpoint` may
// be left out of an object, but in an array it has to hold its place, with null if need be, since
// the fields after it are found by position.
constexpr std::array<FieldRule, 7> kMemberRules{{{"device", false, false},
                                                 {"public", false, false},
                                                 {"endpoint", true, false},
                                                 {"name", false, false},
                                                 {"added_at", false, false},
                                                 {"removed", true, true},
                                                 {"replaced_by", true, true}}};
// `epoch` follows the same rule as a member's `endpoint`: optional by name, yet a placeholder is
// needed in an array. Only the last two fields may be cut off.
constexpr std::array<FieldRule, 8> kKeptRules{{{"why", false, false},
                                               {"epoch", true, false},
                                               {"kind", false, false},
                                               {"body", false, false},
                                               {"seq", false, false},
                                               {"at", false, false},
                                               {"del", true, true},
                                               {"about", true, true}}};
constexpr std::array<FieldRule, 3> kRotationRules{{{"old", false, false}, {"removed", false, false}, {"acked", false, false}}};
constexpr std::array<FieldRule, 3> kDenialRules{{{"by", false, false}, {"from", false, false}, {"at", false, false}}};

}  // namespace

std::optional<Member> member_read(const Json& value) {
    const auto f = fields_of(value, kMemberRules);
    if (!f) return std::nullopt;
    Member m;
    // Bound by position, in the order of kMemberRules. Swapping two text fields here would still
    // pass the type checks and mix up their values.
    const auto& [device, pub, endpoint, name, added_at, removed, replaced_by] = *f;
    if (!take_text(device, m.device) || !take_text(pub, m.public_key) || !take_optional_text(endpoint, m.endpoint) ||
        !take_text(name, m.name) || !take_i64(added_at, m.added_at) || !take_optional_text(replaced_by, m.replaced_by))
        return std::nullopt;
    // When absent, the struct's own default stays. Unlike the optional texts, an explicit null is
    // refused.
    if (removed) {
        if (!removed->is_boolean()) return std::nullopt;
        m.removed = removed->get<bool>();
    }
    return m;
}

std::optional<Kept> kept_read(const Json& value) {
    const auto f = fields_of(value, kKeptRules);
    if (!f) return std::nullopt;
    Kept k;
    const auto& [why, epoch, kind, body, seq, at, del, about] = *f;
    // `body` only has to be present: any JSON value will do, null included.
    if (!take_text(why, k.why) || !take_optional_text(epoch, k.epoch) || !take_text(kind, k.kind) || !body ||
        !take_u64(seq, k.seq) || !take_i64(at, k.at) || !take_optional_text(del, k.del) ||
        !take_optional_text(about, k.about))
        return std::nullopt;
    // A copy, so the record does not depend on the parsed document.
    k.body = *body;
    return k;
}

std::optional<Rotation> rotation_read(const Json& value) {
    const auto f = fields_of(value, kRotationRules);
    if (!f) return std::nullopt;
    Rotation r;
    const auto& [old, removed, acked] = *f;
    // Both lists must be there, though either may be empty.
    if (!take_text(old, r.old) || !take_texts(removed, r.removed) || !take_texts(acked, r.acked)) return std::nullopt;
    return r;
}

std::optional<Denial> denial_read(const Json& value) {
    const auto f = fields_of(value, kDenialRules);
    if (!f) return std::nullopt;
    Denial d;
    const auto& [by, from, at] = *f;
    if (!take_text(by, d.by) || !take_text(from, d.from) || !take_i64(at, d.at)) return std::nullopt;
    return d;
}

std::optional<std::vector<Member>> members_read(const Json& value) {
    // An empty array is a valid, empty list, distinct from the nothing returned for a wrong shape.
    if (!value.is_array()) return std::nullopt;
    std::vector<Member> out;
    for (const Json& item : value) {
        auto m = member_read(item);
        // One bad member fails the list, so a caller cannot mistake part of a roster for all of
        // it.
        if (!m) return std::nullopt;
        out.push_back(std::move(*m));
    }
    return out;
}

nlohmann::ordered_json member_json(const Member& m) {
    nlohmann::ordered_json out = {{"device", m.device},
                                  {"public", m.public_key},
                                  {"endpoint", core::text_or_null(m.endpoint)},
                                  {"name", m.name},
                                  {"added_at", m.added_at},
                                  {"removed", m.removed}};
    // Left out when there is none, which the rules allow, while `endpoint` always keeps its key.
    if (m.replaced_by) out["replaced_by"] = *m.replaced_by;
    return out;
}

nlohmann::ordered_json kept_json(const Kept& k) {
    // The body goes through its text to become an ordered_json like the rest of the record. Every
    // entry is a pair starting with a string, which makes the library build an object and not an
    // array.
    return {{"why", k.why},
            {"epoch", core::text_or_null(k.epoch)},
            {"kind", k.kind},
            {"body", nlohmann::ordered_json::parse(k.body.dump())},
            {"seq", k.seq},
            {"at", k.at},
            {"del", core::text_or_null(k.del)},
            {"about", core::text_or_null(k.about)}};
}

nlohmann::ordered_json rotation_json(const Rotation& r) {
    return {{"old", r.old}, {"removed", r.removed}, {"acked", r.acked}};
}

nlohmann::ordered_json denial_json(const Denial& d) { return {{"by", d.by}, {"from", d.from}, {"at", d.at}}; }

nlohmann::ordered_json members_json(const std::vector<Member>& members) {
    // Starts as an array, so that no members gives [], which members_read accepts; a default value
    // would be null, which it refuses.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Member& m : members) out.push_back(member_json(m));
    return out;
}

}  // namespace ovik::sync
