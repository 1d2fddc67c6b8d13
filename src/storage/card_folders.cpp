/*
 * Writes the favourite flag and folder of `cards` rows and counts rows for the sidebar. The
 * writers take a SyncSaveGuard for the cards concerned, then lock the connection and run their
 * UPDATE. The guard is handed db itself, so it is built before the lock is held; locals die in
 * reverse order, so the lock is released before the guard ends. The counters take just the lock.
 */
#include "storage/card_folders.hpp"

#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "db/connection.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_org.hpp"
#include "storage/cards_list.hpp"

namespace ovik::storage {

void card_set_favorite(vault::Vault& vault, db::Db& db, std::string id, bool favorite) {
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", id)});
    auto conn = db.lock();
    // An id without a row matches nothing and passes without an error.
    conn->cached("UPDATE cards SET favorite=?2 WHERE id=?1")->bind_all(id, favorite).run();
}

void card_set_folder(vault::Vault& vault, db::Db& db, std::string id, std::optional<std::string> folder_id) {
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", id)});
    const auto folder = folder_choice(std::move(folder_id));
    auto conn = db.lock();
    conn->cached("UPDATE cards SET folder_id=?2 WHERE id=?1")->bind_all(id, folder).run();
}

std::int64_t cards_move_by_tag(vault::Vault& vault, db::Db& db, std::string tag, std::optional<std::string> folder_id) {
    // An empty tag would match every card without tags, and a NUL cuts the pattern short.
    if (tag.empty()) throw Error("That tag is not allowed.");
    core::refuse_nul(tag, "That tag is not allowed.");
    // The matching cards are not known yet, so the guard covers the whole kind instead of single
    // ids.
    auto guard = media::SyncSaveGuard::kinds(db, vault, {"card"});
    const auto folder = folder_choice(std::move(folder_id));
    auto conn = db.lock();
    // Commas around both sides make whole tags match: "red,blue" becomes ",red,blue,", which
    // "%,red,%" finds and "%,re,%" does not.
    conn->cached("UPDATE cards SET folder_id=?1 WHERE (',' || IFNULL(tags,'') || ',') LIKE ?2 ESCAPE '\\'")
        ->bind_all(folder, "%," + like_escape(tag) + ",%")
        .run();
    return conn->changes();
}

std::int64_t cards_move_to_folder(vault::Vault& vault, db::Db& db, std::vector<std::string> ids,
                                  std::optional<std::string> folder_id) {
    std::vector<media::ItemRef> refs;
    for (const auto& id : ids) refs.push_back(media::item_ref("card", id));
    auto guard = media::SyncSaveGuard::items(db, vault, std::move(refs));
    const auto folder = folder_choice(std::move(folder_id));
    auto conn = db.lock();
    db::Transaction tx(*conn);
    std::int64_t moved = 0;
    for (const auto& id : ids) {
        // An unknown id adds 0 to the total; an id listed twice adds 1 each time, since SQLite
        // counts matched rows even when the value stays the same.
        conn->cached("UPDATE cards SET folder_id=?2 WHERE id=?1")->bind_all(id, folder).run();
        moved += conn->changes();
    }
    tx.commit();
    return moved;
}

std::int64_t favorite_count(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT COUNT(*) FROM cards WHERE favorite=1");
    // COUNT(*) without GROUP BY yields one row even for an empty table, so the result of step is
    // not tested.
    stmt->step();
    return stmt->get_int64(0);
}

std::int64_t persona_count(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT COUNT(*) FROM cards WHERE " + std::string(kPersonaPredicate));
    stmt->step();
    return stmt->get_int64(0);
}

void to_json(nlohmann::ordered_json& j, const FolderCount& c) {
    j = nlohmann::ordered_json::object();
    j["folder_id"] = c.folder_id ? nlohmann::ordered_json(*c.folder_id) : nlohmann::ordered_json(nullptr);
    j["count"] = c.count;
    j["personas"] = c.personas;
}

std::vector<FolderCount> folder_counts(db::Db& db) {
    auto conn = db.lock();
    // The predicate counts as 1 or 0 per row, so SUM gives the personas; NULL folder ids form one
    // group, read back as an absent folder_id.
    auto stmt = conn->cached("SELECT folder_id, COUNT(*), SUM(" + std::string(kPersonaPredicate) + ") FROM cards WHERE " +
                             std::string(kNonGuestPredicate) + " GROUP BY folder_id");
    std::vector<FolderCount> out;
    while (stmt->step()) out.push_back({stmt->get_text_opt(0), stmt->get_int64(1), stmt->get_int64(2)});
    return out;
}

}  // namespace ovik::storage
