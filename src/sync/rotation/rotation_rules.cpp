/*
 * Works only on its arguments, without input, output or stored state, so equal records give equal
 * answers on every device. Fields are read through small helpers that turn a missing or mistyped
 * one into an empty or absent value, so a malformed record drops out and does not stop the step.
 * The union of removals comes first: it decides which rekey can win, who issues when none does and
 * whose records are passed over. Coverage then tells who still needs the key, and the outbox
 * questions supply what completion is judged by. DeviceSet is ordered, which the std::includes
 * checks depend on.
 */
#include "sync/rotation/rotation_rules.hpp"

#include <algorithm>

namespace ovik::sync {
namespace {

// The pointer leads into the body itself and holds only while that body lives unchanged.
const nlohmann::json* member_of(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// Items that are not text are dropped and the rest kept: ["a", 5, "b"] gives a and b. A field that
// is no list gives the empty set.
DeviceSet text_items(const nlohmann::json& body, const char* key) {
    DeviceSet out;
    if (const auto* list = member_of(body, key); list && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) out.insert(item.get<std::string>());
    return out;
}

// The text under `device` in the body's `grants`; none when absent or not text.
std::optional<std::string> grant_of(const nlohmann::json& body, const std::string& device) {
    const auto* grants = member_of(body, "grants");
    if (!grants || !grants->is_object()) return std::nullopt;
    const auto it = grants->find(device);
    if (it == grants->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_rekey_entry(const Kept& kept) { return kept.kind == "rekey"; }

}  // namespace

std::string body_text(const nlohmann::json& body, const char* key) {
    const auto* value = member_of(body, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

DeviceSet rekey_removed_union(const std::vector<RecordRead>& rekeys) {
    DeviceSet out;
    // No sender is filtered out here: if a removes b while b removes a, both are left out.
    for (const auto& r : rekeys) out.merge(text_items(r.body, "removed"));
    return out;
}

std::optional<RecordRead> rekey_winner(const std::vector<RecordRead>& rekeys, const DeviceSet& removed) {
    const RecordRead* best = nullptr;
    for (const auto& r : rekeys) {
        if (removed.contains(r.from)) continue;
        const auto covers = text_items(r.body, "removed");
        // With x and y left out, a rekey naming only x is passed over. If `removed` is the union
        // of these same records, the winner names exactly that set.
        if (!std::includes(covers.begin(), covers.end(), removed.begin(), removed.end())) continue;
        if (!best || body_text(r.body, "hash") < body_text(best->body, "hash")) best = &r;
    }
    if (!best) return std::nullopt;
    return *best;
}

// Ids compare as text. With a9, b2 and c1 in the roster and a9 left out, b2 is designated; when
// nobody remains the result is none.
std::optional<std::string> rotation_designated(const std::vector<Member>& roster, const DeviceSet& removed) {
    std::optional<std::string> smallest;
    for (const auto& m : roster)
        if (!m.removed && !removed.contains(m.device) && (!smallest || m.device < *smallest)) smallest = m.device;
    return smallest;
}

std::optional<SealedKey> rotation_sealed_for(const std::vector<RecordRead>& rekeys, const std::vector<RecordRead>& regrants,
                                             const DeviceSet& removed, const std::string& hash, const std::string& me) {
    for (const auto& r : rekeys) {
        if (removed.contains(r.from) || body_text(r.body, "hash") != hash) continue;
        if (auto sealed = grant_of(r.body, me)) {
            const auto* issuer = member_of(r.body, "issuer");
            // The issuer is returned with the copy because opening it needs that device's public
            // key and label.
            return SealedKey{issuer && issuer->is_string() ? issuer->get<std::string>() : r.from, std::move(*sealed)};
        }
    }
    for (const auto& r : regrants) {
        if (removed.contains(r.from) || body_text(r.body, "to") != me || body_text(r.body, "hash") != hash) continue;
        const auto* sealed = member_of(r.body, "sealed");
        // A regrant is sealed by its own sender, so no issuer field is consulted. One without text
        // is passed over and the search goes on.
        if (sealed && sealed->is_string()) return SealedKey{r.from, sealed->get<std::string>()};
    }
    return std::nullopt;
}

DeviceSet rotation_covered(const std::vector<RecordRead>& rekeys, const std::vector<RecordRead>& regrants,
                           const std::string& hash) {
    DeviceSet out;
    for (const auto& r : rekeys) {
        if (body_text(r.body, "hash") != hash) continue;
        if (const auto* grants = member_of(r.body, "grants"); grants && grants->is_object())
            for (const auto& [device, _] : grants->items()) out.insert(device);
    }
    for (const auto& r : regrants)
        if (body_text(r.body, "hash") == hash) {
            // A regrant without a recipient adds nothing, so the empty id never enters the set.
            if (auto to = body_text(r.body, "to"); !to.empty()) out.insert(std::move(to));
        }
    return out;
}

std::vector<Member> rotation_to_serve(const std::vector<Member>& roster, const DeviceSet& removed, const DeviceSet& covered) {
    std::vector<Member> out;
    for (const auto& m : roster)
        if (!m.removed && !removed.contains(m.device) && !covered.contains(m.device)) out.push_back(m);
    return out;
}

bool outbox_issued(const std::vector<Kept>& outbox, const std::string& hash) {
    return std::any_of(outbox.begin(), outbox.end(), [&](const Kept& k) {
        // The reason sets an own rekey apart from one passed on, which is kept as "rotation-copy";
        // only the former makes this device the issuer.
        return is_rekey_entry(k) && k.why == "rotation" && body_text(k.body, "hash") == hash;
    });
}

bool outbox_holds_rekey(const std::vector<Kept>& outbox, const std::string& hash) {
    return std::any_of(outbox.begin(), outbox.end(),
                       [&](const Kept& k) { return is_rekey_entry(k) && body_text(k.body, "hash") == hash; });
}

DeviceSet outbox_regrant_targets(const std::vector<Kept>& outbox) {
    DeviceSet out;
    for (const auto& k : outbox)
        if (k.kind == "regrant")
            if (auto to = body_text(k.body, "to"); !to.empty()) out.insert(std::move(to));
    return out;
}

bool rotation_complete(const FinishInput& in) {
    DeviceSet required;
    if (in.issuer) {
        // The issuer waits for every active member, itself included. With a and b active and c
        // removed, acks from a, b and d complete it; the extra one does no harm.
        for (const auto& m : in.roster)
            if (!m.removed) required.insert(m.device);
    } else {
        // A member that did not issue the key waits until the rekey for it has left the old box,
        // then only for the devices it sent regrants to. With no regrants the required set is
        // empty and the rotation is complete at once.
        if (in.others_rekey_present) return false;
        required = in.regrant_targets;
    }
    return std::includes(in.acked.begin(), in.acked.end(), required.begin(), required.end());
}

bool rotation_left_behind(const std::vector<RecordRead>& retired, const std::vector<RecordRead>& rekeys,
                          const std::vector<RecordRead>& regrants, const std::string& me) {
    if (retired.empty()) return false;
    for (const auto& r : rekeys)
        if (grant_of(r.body, me)) return false;
    for (const auto& r : regrants)
        if (body_text(r.body, "to") == me) return false;
    return true;
}

}  // namespace ovik::sync
