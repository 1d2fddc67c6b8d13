/*
 * Keeps the folder trees: creates, renames, moves, deletes and flags folders, and measures trees
 * for the depth rule. Each changing command builds its sync guard first, then takes the connection
 * lock, and runs its checks and its write under that one lock. Depth, height and name checks work
 * on the already locked connection, whereas folder_subtree_refs locks for itself and so must run
 * before a command takes the lock.
 */
#include "media/folder_tree.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/no_rows.hpp"

namespace ovik::media {

namespace {

// The database layer's no-row failure, in the words the page expects.
constexpr const char* kNoRows = "Query returned no rows";
// Bounds on walks through stored data that may hold a cycle.
constexpr int kAncestorWalkLimit = 64;
constexpr int kHeightLevelLimit = 63;

// The trimmed text is what gets compared and stored, so " Work " and "Work" count as the same
// name, and a name of spaces alone is refused as empty.
std::string trimmed_name(std::string_view name) {
    std::string t(core::trim_unicode_space(name));
    if (t.empty()) throw Error("Folder name can't be empty.");
    core::refuse_nul(t, "That folder name is not allowed.");
    return t;
}

// Runs a single-row query, turning "no row" into the page's text.
db::Statement& one_row(db::Statement& stmt) {
    // The statement stays on its row afterwards, so callers may go on reading columns from it.
    try {
        return stmt.query_row();
    } catch (const db::NoRows&) {
        throw Error(kNoRows);
    }
}

std::string folder_kind_of(db::Connection& conn, const std::string& id) {
    auto stmt = conn.cached("SELECT kind FROM folders WHERE id=?1");
    stmt->bind_all(id);
    return one_row(*stmt).get_text(0);
}

// Reads columns by position: the order must match the SELECT in folder_list.
Folder folder_from(const db::Statement& s) {
    return Folder{s.get_text(0),     s.get_text_opt(1),      s.get_text(2),      s.get_int64(3), s.get_int64(4),
                  s.get_int64(5) != 0, s.get_int64(6) != 0, s.get_text(7)};
}

}  // namespace

void folder_kind_check(std::string_view kind) {
    if (std::find(kFolderKinds.begin(), kFolderKinds.end(), kind) == kFolderKinds.end())
        throw Error("unknown folder kind: " + std::string(kind));
}

void to_json(nlohmann::ordered_json& j, const Folder& f) {
    j = nlohmann::ordered_json::object();
    j["id"] = f.id;
    // A top-level folder gets an explicit null, so the key is present for every folder.
    j["parent_id"] = f.parent_id ? nlohmann::ordered_json(*f.parent_id) : nlohmann::ordered_json(nullptr);
    j["name"] = f.name;
    j["sort_order"] = f.sort_order;
    j["created_at"] = f.created_at;
    j["hidden"] = f.hidden;
    j["show_nested"] = f.show_nested;
    j["kind"] = f.kind;
}

// Counts the folders from `start` up to the top, `start` included: 0 for no folder, 1 for a
// top-level one. An id without a row also counts as 1, because the step is counted whether or not
// a parent was found.
int folder_depth(db::Connection& conn, const std::optional<std::string>& start) {
    int count = 0;
    std::optional<std::string> current = start;
    while (current) {
        std::optional<std::string> parent;
        try {
            auto stmt = conn.cached("SELECT parent_id FROM folders WHERE id=?1");
            stmt->bind_all(*current);
            if (stmt->step()) parent = stmt->get_text_opt(0);
        } catch (const std::exception&) {
            parent.reset();
        }
        current = std::move(parent);
        ++count;
        // In a cycle the count reaches 65 and the walk stops; that is far above kMaxFolderDepth,
        // so the depth checks in create and move refuse.
        if (count > kAncestorWalkLimit) break;
    }
    return count;
}

// Levels in the subtree, the folder itself included: a leaf gives 1, a folder with one layer of
// subfolders gives 2. `level` is the recursion depth and ends the descent if stored parent links
// form a cycle.
int subtree_height(db::Connection& conn, const std::string& id, int level) {
    if (level > kHeightLevelLimit) return 1;
    std::vector<std::string> children;
    try {
        auto stmt = conn.cached("SELECT id FROM folders WHERE parent_id=?1");
        stmt->bind_all(id);
        // The ids are collected before recursing, so this query is finished when the nested call
        // runs the same SQL.
        while (stmt->step()) {
            if (auto child = stmt->get_text_opt(0)) children.push_back(std::move(*child));
        }
    } catch (const std::exception&) {
        // A failed query makes the folder count as a leaf instead of failing the caller.
        return 1;
    }
    int highest = 0;
    for (const auto& child : children) highest = std::max(highest, subtree_height(conn, child, level + 1));
    return 1 + highest;
}

// `except` leaves out the folder being renamed or moved, so it never clashes with itself.
bool folder_name_taken(db::Connection& conn, const std::optional<std::string>& parent, const std::string& name,
                       const std::optional<std::string>& except, const std::string& kind) {
    try {
        // IS lets a null parent match top-level folders, which = would not. IFNULL is needed
        // because comparing id with a null `except` yields NULL and would drop every row. SQLite's
        // built-in LOWER folds ASCII only: "Work" and "WORK" clash, "É" and "é" do not.
        auto stmt = conn.cached(
            "SELECT COUNT(*) FROM folders WHERE parent_id IS ?1 AND LOWER(name)=LOWER(?2) AND id != IFNULL(?3,'') "
            "AND kind=?4");
        stmt->bind_all(parent, name, except, kind);
        return stmt->step() && stmt->get_int64(0) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Folder> folder_list(db::Db& db, std::optional<std::string> kind) {
    const std::string k = kind.value_or("card");
    folder_kind_check(k);
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT id, parent_id, name, sort_order, created_at, hidden, show_nested, kind FROM folders WHERE kind=?1 "
        "ORDER BY sort_order, name");
    stmt->bind_all(k);
    std::vector<Folder> out;
    while (stmt->step()) out.push_back(folder_from(*stmt));
    return out;
}

Folder folder_create(vault::Vault& vault, db::Db& db, std::string name, std::optional<std::string> parent_id,
                     std::optional<std::string> kind) {
    // The new folder has no id yet, so the guard covers the whole "folder" kind instead of one
    // item.
    auto guard = SyncSaveGuard::kinds(db, vault, {"folder"});
    auto conn = db.lock();
    std::string clean = trimmed_name(name);
    std::string folder_kind;
    if (parent_id) {
        // The parent decides the kind; a kind passed along with it may only confirm it. A missing
        // parent ends here with the no-row text.
        folder_kind = folder_kind_of(*conn, *parent_id);
        if (kind && *kind != folder_kind) throw Error("A subfolder belongs to its parent's library.");
    } else {
        folder_kind = kind.value_or("card");
    }
    folder_kind_check(folder_kind);
    // The new folder sits one level below its parent: under a parent at depth 3 it gets 3 + 1 = 4
    // and is allowed, under one at depth 4 it would get 5 and is refused.
    if (folder_depth(*conn, parent_id) + 1 > kMaxFolderDepth)
        throw Error("Folders can be nested at most " + std::to_string(kMaxFolderDepth) + " levels deep.");
    if (folder_name_taken(*conn, parent_id, clean, std::nullopt, folder_kind))
        throw Error("A folder named \"" + clean + "\" already exists here.");
    // Every new folder gets sort_order 0, so folder_list orders such siblings by name. The INSERT
    // leaves hidden and show_nested to the table's defaults.
    Folder f{core::new_id(), parent_id, clean, 0, static_cast<std::int64_t>(core::now_secs()), false, false,
             folder_kind};
    conn->cached("INSERT INTO folders (id, parent_id, name, sort_order, created_at, kind) VALUES (?1,?2,?3,?4,?5,?6)")
        ->bind_all(f.id, f.parent_id, f.name, f.sort_order, f.created_at, f.kind)
        .run();
    return f;
}

void folder_rename(vault::Vault& vault, db::Db& db, std::string id, std::string name) {
    auto guard = SyncSaveGuard::items(db, vault, {item_ref("folder", id)});
    auto conn = db.lock();
    std::string clean = trimmed_name(name);
    auto stmt = conn->cached("SELECT parent_id, kind FROM folders WHERE id=?1");
    stmt->bind_all(id);
    // An unknown id has to fail here, because the UPDATE below would simply match no row.
    one_row(*stmt);
    const auto parent = stmt->get_text_opt(0);
    const std::string kind = stmt->get_text(1);
    // Passing `id` as the exception allows a change of letter case alone, such as "work" to
    // "Work".
    if (folder_name_taken(*conn, parent, clean, id, kind))
        throw Error("A folder named \"" + clean + "\" already exists here.");
    conn->cached("UPDATE folders SET name=?2 WHERE id=?1")->bind_all(id, clean).run();
}

void folder_move(vault::Vault& vault, db::Db& db, std::string id, std::optional<std::string> new_parent_id) {
    auto guard = SyncSaveGuard::items(db, vault, {item_ref("folder", id)});
    auto conn = db.lock();
    std::string name, kind;
    std::optional<std::string> parent;
    {
        auto stmt = conn->cached("SELECT name, parent_id, kind FROM folders WHERE id=?1");
        stmt->bind_all(id);
        one_row(*stmt);
        name = stmt->get_text(0);
        parent = stmt->get_text_opt(1);
        kind = stmt->get_text(2);
    }
    // Already in place, which includes a top-level folder sent to the top level; the checks below
    // are not needed.
    if (parent == new_parent_id) return;
    if (new_parent_id) {
        if (folder_kind_of(*conn, *new_parent_id) != kind) throw Error("A folder can only move within its own library.");
        // Climbs from the target towards the top looking for `id`. With A > B > C, moving A under
        // C visits C, B and then A, and is refused; moving A into itself is caught at the first
        // step. If the climb runs in a stored cycle without `id`, it stops at the limit and the
        // depth test below refuses the move.
        std::optional<std::string> current = new_parent_id;
        for (int step = 0; current && step <= kAncestorWalkLimit; ++step) {
            if (*current == id) throw Error("A folder can't be moved into itself or one of its own subfolders.");
            std::optional<std::string> up;
            try {
                auto stmt = conn->cached("SELECT parent_id FROM folders WHERE id=?1");
                stmt->bind_all(*current);
                if (stmt->step()) up = stmt->get_text_opt(0);
            } catch (const std::exception&) {
                up.reset();
            }
            current = std::move(up);
        }
    }
    // The whole subtree moves along, so its height counts: a folder with one layer of subfolders
    // has height 2, which fits under a target at depth 2 (4) but not at depth 3 (5).
    if (folder_depth(*conn, new_parent_id) + subtree_height(*conn, id, 0) > kMaxFolderDepth)
        throw Error("That move would nest folders more than " + std::to_string(kMaxFolderDepth) + " levels deep.");
    if (folder_name_taken(*conn, new_parent_id, name, id, kind))
        throw Error("A folder named \"" + name + "\" already exists there.");
    conn->cached("UPDATE folders SET parent_id=?2 WHERE id=?1")->bind_all(id, new_parent_id).run();
}

std::vector<ItemRef> folder_subtree_refs(db::Db& db, const std::string& id) {
    auto conn = db.lock();
    // UNION (not UNION ALL) keeps each folder once, so a cycle in stored data still ends.
    auto stmt = conn->cached(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN sub ON f.parent_id = sub.id) "
        "SELECT 'folder', id FROM sub "
        "UNION ALL SELECT 'folder_item', fi.kind || ':' || fi.item_id FROM folder_items fi WHERE fi.folder_id IN "
        "(SELECT id FROM sub) "
        "UNION ALL SELECT 'card', c.id FROM cards c WHERE c.folder_id IN (SELECT id FROM sub)");
    // The start id seeds the recursion, so it is returned even when no such folder exists.
    stmt->bind_all(id);
    std::vector<ItemRef> refs;
    while (stmt->step()) refs.push_back({stmt->get_text(0), stmt->get_text(1)});
    return refs;
}

namespace {

// Must run before the deletion, since the query finds the subtree through the very rows that go
// away.
SyncSaveGuard folder_delete_refs(vault::Vault& vault, db::Db& db, const std::string& id) {
    std::vector<ItemRef> refs{item_ref("folder", id)};
    // Without a device id the subtree query is skipped and only the folder itself is named.
    if (this_device_id(db)) {
        try {
            auto sub = folder_subtree_refs(db, id);
            // The query lists the folder itself first; keep it once.
            for (auto& r : sub)
                if (!(r.kind == "folder" && r.id == id)) refs.push_back(std::move(r));
        } catch (const std::exception&) {
            // Falls back to the folder's own reference, so a failure while collecting does not
            // block the deletion.
            refs.resize(1);
        }
    }
    return SyncSaveGuard::deleted(db, vault, std::move(refs));
}

}  // namespace

void folder_delete(vault::Vault& vault, db::Db& db, std::string id) {
    auto guard = folder_delete_refs(vault, db, id);
    auto conn = db.lock();
    // Only the folder's own row is named; what happens to subfolders, filing rows and cards
    // depends on the table definitions.
    conn->cached("DELETE FROM folders WHERE id=?1")->bind_all(id).run();
}

void folder_set_hidden(vault::Vault& vault, db::Db& db, std::string id, bool hidden) {
    auto guard = SyncSaveGuard::items(db, vault, {item_ref("folder", id)});
    auto conn = db.lock();
    // No lookup comes first, so an unknown id changes no row and raises no error.
    conn->cached("UPDATE folders SET hidden=?2 WHERE id=?1")->bind_all(id, hidden).run();
}

void folder_set_show_nested(vault::Vault& vault, db::Db& db, std::string id, bool show_nested) {
    auto guard = SyncSaveGuard::items(db, vault, {item_ref("folder", id)});
    auto conn = db.lock();
    conn->cached("UPDATE folders SET show_nested=?2 WHERE id=?1")->bind_all(id, show_nested).run();
}

}  // namespace ovik::media
