/*
 * Decides whether two versions of a card or a filing differ in nothing but which of two like-named
 * folders holds them. Each version's folder id is turned into a path of names by climbing the
 * parents, first in the batch of incoming writes and then in the folders table. Only when both
 * paths match are the bodies compared, with the folder id made the same in both. A folder that
 * cannot be found makes the answer no.
 */
#include "sync/apply/placement.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "sync/ledger/canonical_json.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

// Bounds the climb through the parents, so folders whose parents form a ring cannot keep it going
// for ever.
constexpr int kPathLevels = 64;

struct FolderFacts {
    std::optional<std::string> parent_id;
    std::string name, kind;
};

std::string field_text(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A folder in the batch wins over its table row, since the table may not hold that folder, or its
// new name, yet.
std::optional<FolderFacts> folder_find(db::Db& db, const std::string& id, const std::vector<Incoming>& writes) {
    for (const auto& w : writes) {
        if (w.entry.kind != "folder" || w.entry.id != id) continue;
        FolderFacts f;
        if (w.body.is_object()) {
            auto p = w.body.find("parent_id");
            if (p != w.body.end() && p->is_string()) f.parent_id = p->get<std::string>();
        }
        f.name = field_text(w.body, "name");
        f.kind = field_text(w.body, "kind");
        return f;
    }
    try {
        auto conn = db.lock();
        auto st = conn->cached("SELECT parent_id, name, kind FROM folders WHERE id=?1");
        st->bind_all(id);
        if (!st->step()) return std::nullopt;
        return FolderFacts{st->get_text_opt(0), st->get_text(1), st->get_text(2)};
    } catch (const std::exception&) {
        // A failed read counts as a missing folder, so conflict_is_placement_only answers false
        // instead of throwing.
        return std::nullopt;
    }
}

// Lets names typed differently on two devices meet: " Heroes " and "heroes" both become "heroes".
std::string name_key(const std::string& name) {
    return core::unicode_lower(std::string(core::trim_unicode_space(core::utf8_lossy(name))));
}

}  // namespace

// Nothing means the kind has no folder reference at all; a JSON null means the kind has one but
// this body names no folder.
std::optional<json> folder_ref_of(std::string_view kind, const json& body) {
    const json* holder = nullptr;
    if (kind == "card") {
        if (body.is_object()) {
            auto org = body.find("org");
            if (org != body.end()) holder = &*org;
        }
    } else if (kind == "folder_item") {
        holder = &body;
    } else {
        return std::nullopt;
    }
    if (holder && holder->is_object()) {
        auto it = holder->find("folder_id");
        if (it != holder->end()) return *it;
    }
    return json(nullptr);
}

// For "Elves" inside the top folder "Heroes" of kind K, the climb gathers elves, heroes, K and the
// reversal gives K, heroes, elves. The kind keeps equal names in different trees apart.
std::optional<std::vector<std::string>> folder_path_names(db::Db& db, const std::string& folder_id,
                                                          const std::vector<Incoming>& writes) {
    std::vector<std::string> names;
    std::string current = folder_id;
    for (int level = 0; level < kPathLevels; ++level) {
        auto f = folder_find(db, current, writes);
        if (!f) return std::nullopt;
        names.push_back(name_key(f->name));
        if (!f->parent_id) {
            names.push_back(f->kind);
            break;
        }
        current = *f->parent_id;
    }
    std::reverse(names.begin(), names.end());
    return names;
}

bool conflict_is_placement_only(db::Db& db, std::string_view kind, const json& losing, const json& current,
                                const std::vector<Incoming>& writes) {
    const auto a = folder_ref_of(kind, losing);
    const auto b = folder_ref_of(kind, current);
    if (!a || !b) return false;
    // With the same folder on both sides, whatever differs lies elsewhere in the body.
    if (*a == *b) return false;
    // Filed against not filed is a real difference, so a null on either side ends it here.
    if (!a->is_string() || !b->is_string()) return false;
    const auto pa = folder_path_names(db, a->get<std::string>(), writes);
    const auto pb = folder_path_names(db, b->get<std::string>(), writes);
    if (!pa || !pb || *pa != *pb) return false;
    json copy = losing;
    if (kind == "card") {
        if (!copy.is_object()) return false;
        // The losing reference was a string, so org is already an object and only its folder id is
        // swapped.
        json& org = copy["org"];
        if (!org.is_object()) org = json::object();
        org["folder_id"] = *b;
    } else {
        if (!copy.is_object()) return false;
        copy["folder_id"] = *b;
    }
    // With the folder id made equal, matching body keys mean nothing else differs.
    return sync_item_body_key(kind, copy) == sync_item_body_key(kind, current);
}

}  // namespace ovik::sync
