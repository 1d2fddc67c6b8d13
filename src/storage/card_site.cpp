/*
 * Keeps a card's site link in step between its sealed document and its row, and serves the state
 * of the match scan and the update check. Linking reads the blob path, edits the opened document,
 * derives the row's values from that edited document, then seals the file and updates the row. The
 * remaining functions touch only the cards table, under the database lock.
 */
#include "storage/card_site.hpp"

#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "db/storage_core.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_fields.hpp"
#include "storage/json_text_read.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {

using Json = nlohmann::json;

// Both optional values are written as null when absent, so the object has the same five keys for
// every row.
void to_json(nlohmann::ordered_json& j, const CardSiteRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["ovik_id"] = r.ovik_id ? nlohmann::ordered_json(*r.ovik_id) : nlohmann::ordered_json(nullptr);
    j["ovik_version_id"] = r.ovik_version_id ? nlohmann::ordered_json(*r.ovik_version_id) : nlohmann::ordered_json(nullptr);
    j["indexed"] = r.indexed;
    j["site_scanned"] = r.site_scanned;
}

void card_set_ovik_link(vault::Vault& vault, db::Db& db, std::string card_id, std::string ovik_id,
                        std::optional<std::int64_t> version_id, std::optional<std::int64_t> version_num) {
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", card_id)});
    std::string blob_path;
    {
        // This scope gives the lock back before the file is read, opened and parsed.
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT blob_path FROM cards WHERE id=?1");
        stmt->bind_all(card_id);
        if (!stmt->step()) throw Error("card not found: " + card_id);
        blob_path = stmt->get_text(0);
    }
    const auto sealed = db::blob_missing_error(blob_path);
    const auto plain = vault::open_with_vault_key(vault, sealed);
    Json doc = json_read(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!doc.is_object()) throw Error("card is not a JSON object");
    doc["ovik_id"] = ovik_id;
    // With either number missing the old version is erased; otherwise the previous link's version
    // would stay beside the new id.
    if (version_id && version_num) {
        doc["ovik_version"] = {{"id", *version_id}, {"number", *version_num}};
    } else {
        doc.erase("ovik_version");
    }
    // The link is derived and checked before anything is sealed, so a refused id leaves both file
    // and row as they were.
    const CardSiteFields site = card_site_fields(doc);
    if (!site.ovik_id) throw Error("Not a valid OVIK card ID.");
    db::ContentWrite write(vault, {db::ContentKind::Card, card_id});
    write.seal_file(blob_path, json_write(doc));
    write.upsert(db, [&](db::Connection& conn) {
        conn.cached(
                "UPDATE cards SET ovik_id=?2, ovik_version_id=?3, ovik_version_num=?4, ovik_indexed=1, site_scanned=1, "
                "update_status=NULL, update_version_num=NULL WHERE id=?1")
            ->bind_all(card_id, site.ovik_id, site.version_id, site.version_num)
            .run();
    });
}

std::int64_t cards_site_rescan(db::Db& db) {
    auto conn = db.lock();
    // SQLite counts each row the WHERE clause matches, so the result includes unlinked cards whose
    // mark was already NULL.
    conn->exec("UPDATE cards SET site_scanned=NULL WHERE ovik_id IS NULL");
    return conn->changes();
}

void cards_site_set(db::Db& db, std::vector<CardSiteUpdate> updates) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    for (const auto& u : updates) {
        if (u.scanned) conn->cached("UPDATE cards SET site_scanned=1 WHERE id=?1")->bind_all(u.id).run();
        // The version number is written only along with a status, and an absent number then stores
        // NULL. Without a status, both stored update values stay.
        if (u.update_status) {
            conn->cached("UPDATE cards SET update_status=?2, update_version_num=?3 WHERE id=?1")
                ->bind_all(u.id, *u.update_status, u.update_version_num)
                .run();
        }
    }
    tx.commit();
}

std::vector<CardSiteRow> cards_site_rows(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT id, ovik_id, ovik_version_id, ovik_indexed, site_scanned FROM cards");
    std::vector<CardSiteRow> rows;
    // The two flags test for NULL, not for a value: a stored 0 would read as true.
    while (stmt->step())
        rows.push_back({stmt->get_text(0), stmt->get_text_opt(1), stmt->get_int64_opt(2), !stmt->is_null(3),
                        !stmt->is_null(4)});
    return rows;
}

std::vector<std::string> cards_present(db::Db& db, std::vector<std::string> ids) {
    auto conn = db.lock();
    std::vector<std::string> present;
    for (auto& id : ids) {
        // The try sits inside the loop so that one bad row drops one id, not the whole answer.
        try {
            auto stmt = conn->cached("SELECT 1 FROM cards WHERE id=?1");
            stmt->bind_all(id);
            if (stmt->step()) present.push_back(std::move(id));
        } catch (const std::exception&) {
            // An unreadable row counts as absent.
        }
    }
    return present;
}

}  // namespace ovik::storage
