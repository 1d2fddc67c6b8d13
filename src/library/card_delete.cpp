/*
 * Removes a card in two stages: first its rows, under one hold of the database lock, then the
 * files those rows named. What the second stage needs (document path, asset keys, the chats'
 * paths) is gathered before the rows go, because afterwards nothing in the database leads to it.
 * Chats are collected twice in different shapes: bare ids for the sync guard, and ids with
 * document paths for the deletion itself. The guard is built before anything changes and lives
 * until the call returns. A failed row delete reaches the caller, while a failed final picture
 * sweep is only logged.
 */
#include "library/card_delete.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "library/ext_storage.hpp"
#include "media/image_store.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_assets.hpp"
#include "storage/card_blob.hpp"
#include "storage/picture_sweep.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::library {

namespace {

// Outlives its database row: once the chats are deleted, blob_path is the remaining lead to the
// document still to be read and unlinked.
struct VodeRow {
    std::string id;
    std::string blob_path;
};

// Takes the database lock for this one query and gives it back on return; card_delete locks again
// later and reads the chats afresh.
std::vector<std::string> card_vode_ids(db::Db& db, const std::string& id) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT id FROM chats WHERE card_id=?1");
    stmt->bind_all(id);
    std::vector<std::string> ids;
    while (stmt->step()) ids.push_back(stmt->get_text(0));
    return ids;
}

// Lists the items the guard treats as deleted. The chats join only when they go too and this
// device has an id: with chats a and b the list is the card, a, b.
media::SyncSaveGuard card_delete_guard(db::Db& db, vault::Vault& vault, const std::string& id, bool delete_chats) {
    std::vector<media::ItemRef> items{media::item_ref("card", id)};
    if (delete_chats && media::this_device_id(db)) {
        try {
            for (const auto& vode : card_vode_ids(db, id)) items.push_back(media::item_ref("vode", vode));
        } catch (const std::exception&) {
            // A listing that fails part-way falls back to the card alone, so the guard never
            // carries just some of the chats.
            items.resize(1);
        }
    }
    return media::SyncSaveGuard::deleted(db, vault, std::move(items));
}

// Chats still naming the card, those an earlier delete without chats left behind included.
std::vector<VodeRow> card_vode_rows(db::Connection& conn, const std::string& id, std::vector<std::string>& scopes) {
    auto stmt = conn.cached("SELECT id, blob_path FROM chats WHERE card_id=?1");
    stmt->bind_all(id);
    std::vector<VodeRow> rows;
    while (stmt->step()) {
        auto vode = stmt->text_strict(0);
        auto path = stmt->text_strict(1);
        // A chat lacking a usable id or path stays out of both lists; the DELETE by card_id in
        // card_delete still takes its row.
        if (!vode || !path) continue;
        // Built before the next line moves the id out of `vode`.
        scopes.push_back("vode:" + *vode);
        rows.push_back({std::move(*vode), std::move(*path)});
    }
    return rows;
}

// The result is ignored: a file already gone or impossible to remove must not turn a committed
// delete into a failure.
void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// The chat picture keys a chat document names, in folder order.
std::vector<std::string> vode_picture_keys(const std::vector<std::string>& names, const std::string& text) {
    std::vector<std::string> keys;
    for (const auto& name : names)
        if (auto key = media::vode_picture_of(name, text)) keys.push_back(std::move(*key));
    return keys;
}

// Errors are not thrown: a folder that cannot be opened gives an empty list, and a failure during
// the walk gives the names read so far.
std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

}  // namespace

void card_delete(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id, bool delete_chats) {
    // The helper locks the database on its own, so this comes before the lock taken below.
    auto guard = card_delete_guard(db, vault, id, delete_chats);
    // Asked for before any row is touched, so that an unset images folder fails with the library
    // unchanged.
    const std::string images_folder = media::images_dir(images);

    bool has_row = false;
    std::optional<std::string> blob_path;
    std::vector<std::string> asset_keys;
    std::vector<VodeRow> vodes;
    {
        auto conn = db.lock();
        try {
            auto stmt = conn->cached("SELECT blob_path FROM cards WHERE id=?1");
            stmt->bind_all(id);
            if (stmt->step()) {
                has_row = true;
                blob_path = stmt->get_text_opt(0);
            }
        } catch (const std::exception&) {
            // A row that cannot be read counts as absent: its document is not looked for, but the
            // DELETE by id below still runs.
            has_row = false;
            blob_path.reset();
        }
        // The document is the source of the asset keys, so it is opened while its file still
        // exists. One that does not load leaves the list empty.
        if (blob_path) {
            if (auto doc = storage::blob_json_load(vault, *blob_path)) asset_keys = storage::card_asset_keys(*doc);
        }

        std::vector<std::string> scopes{"card:" + id};
        if (delete_chats) {
            db::Transaction tx(*conn);
            vodes = card_vode_rows(*conn, id, scopes);
            // Runs after card_vode_rows has added the chats: for chats a and b the scopes are the
            // card's, "vode:a" and "vode:b".
            ext_storage_scope_delete(*conn, scopes);
            // Memory vectors have no foreign key to their chat.
            for (const auto& v : vodes) conn->cached("DELETE FROM vec_chunks WHERE vode_id=?1")->bind_all(v.id).run();
            conn->cached("DELETE FROM chats WHERE card_id=?1")->bind_all(id).run();
            conn->cached("DELETE FROM cards WHERE id=?1")->bind_all(id).run();
            tx.commit();
        } else {
            // The chats stay, naming no card, until a card with this id returns.
            conn->exec("PRAGMA foreign_keys = OFF;");
            // SQLite ignores a change of foreign_keys inside a transaction, so the switch is made
            // before this one begins and undone after it has ended, by commit or by exception.
            try {
                db::Transaction tx(*conn);
                ext_storage_scope_delete(*conn, scopes);
                conn->cached("DELETE FROM cards WHERE id=?1")->bind_all(id).run();
                tx.commit();
            } catch (...) {
                try {
                    conn->exec("PRAGMA foreign_keys = ON;");
                } catch (...) {
                    // The delete's own failure is what the caller hears.
                }
                throw;
            }
            // The delete has committed by now, so a failure here is logged; throwing would report
            // a finished delete as failed.
            try {
                conn->exec("PRAGMA foreign_keys = ON;");
            } catch (...) {
                std::cerr << "[library] foreign keys could not be turned back on: " << ovik::error_text(std::current_exception()) << "\n";
            }
        }
        // Outside the transaction above: a failure here leaves snapshots behind but does not bring
        // the card back.
        try {
            conn->cached("DELETE FROM card_snapshots WHERE card_id=?1")->bind_all(id).run();
        } catch (const std::exception& caught) {
            std::cerr << "[library] a deleted card's snapshots could not be removed: " << caught.what() << "\n";
        }
    }

    // The rows are gone: from here on nothing fails.
    std::vector<std::string> candidates;
    if (!vodes.empty()) {
        const auto names = folder_names(images_folder);
        for (const auto& v : vodes) {
            // Read before it is unlinked, since the pictures a chat names are found from its text.
            // A document that does not open adds no candidates.
            if (auto text = vault::blob_read_open(vault, v.blob_path)) {
                auto keys = vode_picture_keys(names, *text);
                candidates.insert(candidates.end(), keys.begin(), keys.end());
            }
            remove_quietly(v.blob_path);
        }
    }
    if (blob_path) remove_quietly(*blob_path);
    // Art is named by the safe id; without a row, an id shaped like another kind's picture key
    // ("chatimg_...", "theme_bg_...") names no card's art.
    const std::string safe = storage::card_safe_id(id);
    if (has_row || !storage::card_safe_id_reserved(safe)) media::images_remove(images_folder, {safe});
    media::images_remove(images_folder, asset_keys);
    // Two chats may name the same picture. `unique` drops only neighbours, hence the sort: b, a, b
    // becomes a, b.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    try {
        storage::content_blob_paths(db, vault, images_folder, std::move(candidates));
    } catch (const std::exception& caught) {
        std::cerr << "[library] a deleted card's files could not be cleaned up: " << caught.what() << "\n";
    }
}

}  // namespace ovik::library
