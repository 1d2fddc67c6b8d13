/*
 * Reads, writes, deletes and relocates keyed picture files, in the folder image_key_dir picks for
 * a key. A save turns a data URI into bytes and hands them to a ContentWrite, sealed or plain; a
 * read goes the other way and opens sealed bytes with the vault key before building the URI. The
 * _cmd forms first ask the database whether a card has the key as its id, and if so hold a sync
 * guard while the plain form does the work. images_move stands apart: it takes two folder paths
 * and needs no key, vault or database.
 */
#include "media/image_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "db/content_write.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "media/sync_save_guard.hpp"
#include "vault/crypto.hpp"

namespace ovik::media {
namespace fs = std::filesystem;

namespace {

// Needs one of the prefixes and then at least one ASCII letter, digit or hyphen: "asset_a-1"
// passes, "asset_" and "asset_a.b" do not. No path separator can get through.
bool card_image_key(std::string_view key) {
    for (std::string_view prefix : {"asset_", "studioimg_", "mpsound_"}) {
        if (!key.starts_with(prefix)) continue;
        const std::string_view rest = key.substr(prefix.size());
        if (rest.empty()) return false;
        for (char c : rest) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        return true;
    }
    return false;
}

void create_folder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec);
}

// The main ".img" counts here as well as the previews, so images_move carries both and leaves
// other files where they are.
bool is_variant_name(const std::string& name) {
    for (std::string_view ext : {kPictureExt, kThumbExt, kAnimThumbExt, kNoThumbExt})
        if (name.ends_with(ext)) return true;
    return false;
}

}  // namespace

std::optional<std::string> image_get(ImagesDir& images, vault::Vault& vault, std::string key, std::string mime) {
    const std::string folder = image_key_dir(images, key);
    if (mime.empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(image_variant_path(folder, key, kPictureExt), bytes) != 0) return std::nullopt;
    // An unreadable file has already given nothing; a failure thrown while opening sealed bytes is
    // not caught here and reaches the caller.
    if (core::looks_sealed(bytes)) bytes = vault::open_with_vault_key(vault, bytes);
    return data_uri_build(mime, bytes);
}

std::string image_write(ImagesDir& images, db::ContentWrite& write, const std::string& key,
                        const std::string& data_uri, bool encrypt) {
    const std::string folder = image_key_dir(images, key);
    const std::string path = image_variant_path(folder, key, kPictureExt);
    auto decoded = data_uri_decode(data_uri);
    // Decoding comes before the folder is created, so a bad URI leaves nothing on disk.
    if (!decoded) throw Error("not a data: image URI");
    create_folder(folder);
    if (encrypt) {
        write.seal_file(path, decoded->second);
    } else {
        write.plain_file(path, decoded->second);
    }
    return std::move(decoded->first);
}

std::string image_set(ImagesDir& images, vault::Vault& vault, std::string key,
                      std::string data_uri, bool encrypt) {
    db::ContentWrite write(vault, {db::ContentKind::Image, key});
    std::string mime = image_write(images, write, key, data_uri, encrypt);
    return mime;
}

void image_delete(ImagesDir& images, std::string key) {
    if (!card_image_key(key)) throw Error("not a card image key");
    const std::string folder = image_key_dir(images, key);
    // images_remove takes its keys as given, so it gets the stem; after the check above the stem
    // equals the key.
    images_remove(folder, {image_file_stem(key)});
}

namespace {

// A guard only for a picture that is a card's art; the check takes Db before the guard, and
// gives it back, so the guard still comes before every lock of the save.
std::optional<SyncSaveGuard> card_art_guard(vault::Vault& vault, db::Db& db, const std::string& key, bool removes) {
    bool card = false;
    try {
        auto conn = db.lock();
        card = conn->cached("SELECT 1 FROM cards WHERE id=?1")->bind_all(key).step();
    } catch (const std::exception&) {
        return std::nullopt;  // no open library: no card to record
    }
    if (!card) return std::nullopt;
    if (removes) return SyncSaveGuard::deleted(db, vault, {item_ref("art", key)});
    return SyncSaveGuard::items(db, vault, {item_ref("art", key)});
}

}  // namespace

std::string image_set_cmd(ImagesDir& images, vault::Vault& vault, db::Db& db, std::string key,
                          std::string data_uri, bool encrypt) {
    // The guard check reads `key` before it is moved away, and the guard lives until image_set has
    // returned.
    auto guard = card_art_guard(vault, db, key, false);
    return image_set(images, vault, std::move(key), std::move(data_uri), encrypt);
}

void image_delete_cmd(ImagesDir& images, vault::Vault& vault, db::Db& db, std::string key) {
    auto guard = card_art_guard(vault, db, key, true);
    image_delete(images, std::move(key));
}

std::uint64_t images_move(std::string old_dir, std::string new_dir) {
    if (old_dir == new_dir) return 0;
    std::error_code ec;
    fs::directory_iterator it(old_dir, ec);
    if (ec) return 0;
    // Names are gathered first so that the renames do not change the folder while it is being
    // listed.
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    create_folder(new_dir);
    std::uint64_t moved = 0;
    for (const std::string& name : names) {
        if (!is_variant_name(name)) continue;
        const std::string from = old_dir + "/" + name;
        const std::string to = new_dir + "/" + name;
        // A rename cannot cross file systems; the fallback copies and then unlinks. A file whose
        // copy fails stays in the old folder and is not counted.
        if (::rename(from.c_str(), to.c_str()) == 0) {
            ++moved;
            continue;
        }
        std::error_code copy_ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) continue;
        ::unlink(from.c_str());
        ++moved;
    }
    return moved;
}

}  // namespace ovik::media
