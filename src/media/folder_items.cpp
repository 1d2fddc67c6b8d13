/*
 * Files items into folders, unfiles them and lists the filing rows of one library. A write first
 * names its items to the sync guard, then takes the connection lock, checks kind and folder, and
 * changes the rows in one transaction. Listing needs only the kind check and the lock.
 */
#include "media/folder_items.hpp"

#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "db/connection.hpp"
#include "media/folder_tree.hpp"
#include "media/sync_save_guard.hpp"

namespace ovik::media {

namespace {

void item_kind_check(const std::string& kind) {
    folder_kind_check(kind);
    if (kind == "card") throw Error("cards are filed with card_set_folder");
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FolderItem& i) {
    j = nlohmann::ordered_json::object();
    j["item_id"] = i.item_id;
    j["folder_id"] = i.folder_id;
}

std::int64_t folder_items_set(vault::Vault& vault, db::Db& db, std::string kind, std::vector<std::string> item_ids,
                              std::optional<std::string> folder_id) {
    for (const auto& id : item_ids) core::refuse_nul(id, "That item id is not allowed.");
    std::vector<ItemRef> refs;
    // The "kind:item_id" form has to match what folder_subtree_refs builds in SQL, or the two
    // would name the same filing row differently.
    for (const auto& id : item_ids) refs.push_back(item_ref("folder_item", kind + ":" + id));
    // The delete form, so that unfiling reaches sync as well as filing.
    auto guard = SyncSaveGuard::deleted(db, vault, std::move(refs));
    auto conn = db.lock();
    item_kind_check(kind);
    // Checked under the same lock as the writes below; the table itself would accept a folder that
    // is gone.
    if (folder_id) {
        auto stmt = conn->cached("SELECT kind FROM folders WHERE id=?1");
        stmt->bind_all(*folder_id);
        if (!stmt->step()) throw Error("That folder no longer exists.");
        if (stmt->get_text(0) != kind) throw Error("That folder belongs to another library.");
    }
    db::Transaction tx(*conn);
    std::int64_t changed = 0;
    for (const auto& id : item_ids) {
        if (folder_id) {
            conn->cached(
                    "INSERT INTO folder_items (kind, item_id, folder_id) VALUES (?1,?2,?3) ON CONFLICT(kind, item_id) DO "
                    "UPDATE SET folder_id=excluded.folder_id")
                ->bind_all(kind, id, *folder_id)
                .run();
        } else {
            conn->cached("DELETE FROM folder_items WHERE kind=?1 AND item_id=?2")->bind_all(kind, id).run();
        }
        // Counts per statement, not per distinct item: filing {"a","a"} adds 2, since the second
        // upsert updates the row the first one wrote, while unfiling the same list adds 1 and then
        // 0.
        changed += conn->changes();
    }
    tx.commit();
    return changed;
}

std::vector<FolderItem> folder_items_list(db::Db& db, std::string kind) {
    item_kind_check(kind);
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT item_id, folder_id FROM folder_items WHERE kind=?1");
    stmt->bind_all(kind);
    std::vector<FolderItem> out;
    while (stmt->step()) out.push_back({stmt->get_text(0), stmt->get_text(1)});
    return out;
}

}  // namespace ovik::media
