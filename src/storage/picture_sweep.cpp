/*
 * Works by elimination: the keys become candidates, the chat and forge session blobs and then the
 * settings are decrypted one at a time, and each text strikes out the candidates it names. What
 * survives all of them goes to images_remove in one call. Paths and setting names are collected
 * under the database lock; file reading and decryption wait until it is released, and
 * settings_read takes the lock itself. Deletion comes last, so an exception or an early return on
 * the way leaves the pictures in place.
 */
#include "storage/picture_sweep.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "storage/settings_store.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {

namespace {

struct Candidate {
    std::string key;
    std::string id;  // what a text must hold for the key to be named
};

void drop_named(std::vector<Candidate>& candidates, std::string_view text) {
    std::erase_if(candidates, [&](const Candidate& c) { return text.find(c.id) != std::string_view::npos; });
}

bool folder_exists(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_directory(parent, ec);
}

}  // namespace

void content_blob_paths(db::Db& db, const vault::Vault& vault, const std::string& images_folder,
                        std::vector<std::string> keys) {
    if (keys.empty()) return;
    std::vector<Candidate> candidates;
    for (auto& key : keys) {
        // The 8 below is the length of "chatimg_": "chatimg_ab12" gives the id "ab12". The id is
        // cut out before the key is moved away.
        const auto at = key.find("chatimg_");
        if (at == std::string::npos) continue;
        std::string id = key.substr(at + 8);
        candidates.push_back({std::move(key), std::move(id)});
    }

    std::vector<std::string> paths;
    std::vector<std::string> setting_keys;
    {
        auto conn = db.lock();
        for (const char* sql : {"SELECT blob_path FROM chats", "SELECT blob_path FROM forge_sessions"}) {
            auto stmt = conn->prepare(sql);
            while (stmt.step()) paths.push_back(stmt.get_text(0));
        }
        auto stmt = conn->prepare("SELECT key FROM settings");
        while (stmt.step()) {
            std::string key = stmt.get_text(0);
            if (!key.starts_with("exchanges_")) setting_keys.push_back(std::move(key));
        }
    }

    for (const auto& path : paths) {
        if (candidates.empty()) return;
        std::vector<std::uint8_t> bytes;
        if (const int err = core::read_file_errno(path, bytes); err != 0) {
            // A blob missing from a folder that is there can name nothing, so the sweep goes on
            // without it.
            if (err == ENOENT && folder_exists(path)) continue;
            if (err == ENOENT) return;  // the library's storage is not reachable
            throw_os_error(err);
        }
        const auto plain = vault::open_with_vault_key(vault, bytes);
        // Lossy conversion keeps a text with damaged bytes searchable, so the ids it still holds
        // go on protecting their pictures.
        drop_named(candidates, core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
    }
    for (const auto& key : setting_keys) {
        if (candidates.empty()) return;
        if (auto value = settings_read(db, vault, key)) drop_named(candidates, *value);
    }
    std::vector<std::string> doomed;
    for (auto& c : candidates) doomed.push_back(std::move(c.key));
    media::images_remove(images_folder, doomed);
}

}  // namespace ovik::storage
