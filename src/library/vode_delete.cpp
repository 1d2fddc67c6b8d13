/*
 * Deletes one chat in two stages. Under the chat write lock and the database lock it reads the
 * file path and picture keys, then removes the extension storage, the rows and the file. With both
 * locks released, the collected keys go to the picture sweep. The keys must be read first, since
 * the chat's text is gone afterwards.
 */
#include "library/vode_delete.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "db/connection.hpp"
#include "library/ext_storage.hpp"
#include "media/image_store.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/picture_sweep.hpp"
#include "storage/vode_save.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::library {

namespace {

// No such row, a NULL path and a failed query all give nothing, and the delete then goes on
// without a file.
std::optional<std::string> vode_blob_path(db::Connection& conn, const std::string& id) {
    try {
        auto stmt = conn.cached("SELECT blob_path FROM chats WHERE id=?1");
        stmt->bind_all(id);
        if (stmt->step()) return stmt->get_text_opt(0);
    } catch (const std::exception&) {
        // An unreadable row has no file to remove.
    }
    return std::nullopt;
}

// The chat picture keys of the folder that the chat's text names; none when the file does not
// open or the folder cannot be listed.
std::vector<std::string> named_picture_keys(const vault::Vault& vault, const std::string& path,
                                            const std::string& folder) {
    std::vector<std::string> keys;
    const auto text = vault::blob_read_open(vault, path);
    if (!text) return keys;
    std::error_code ec;
    // The error code forms keep a folder problem from throwing. A listing that breaks off midway
    // keeps the keys found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (auto key = media::vode_picture_of(it->path().filename().string(), *text)) keys.push_back(std::move(*key));
    return keys;
}

}  // namespace

void vode_delete(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id) {
    auto guard = media::SyncSaveGuard::deleted(db, vault, {media::item_ref("vode", id)});
    const std::string folder = media::images_dir(images);

    std::vector<std::string> keys;
    {
        // The write lock is taken before the connection, and both are held from reading the path
        // until the file is unlinked.
        std::lock_guard write(storage::vode_write_lock());
        auto conn = db.lock();
        const auto path = vode_blob_path(*conn, id);
        if (path) keys = named_picture_keys(vault, *path, folder);
        ext_storage_scope_delete(*conn, {"vode:" + id});
        conn->cached("DELETE FROM chats WHERE id=?1")->bind_all(id).run();
        // Memory vectors have no foreign key to their chat.
        conn->cached("DELETE FROM vec_chunks WHERE vode_id=?1")->bind_all(id).run();
        // Comes after the database deletes, so an error in one of them leaves the document on
        // disk. The result of unlink is ignored.
        if (path) ::unlink(path->c_str());
    }
    // The chat is already gone here, so a failed sweep is logged and not reported to the caller.
    try {
        storage::content_blob_paths(db, vault, folder, std::move(keys));
    } catch (const std::exception& caught) {
        std::cerr << "[library] a deleted chat's files could not be cleaned up: " << caught.what() << "\n";
    }
}

}  // namespace ovik::library
