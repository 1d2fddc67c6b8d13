/*
 * Stores, reads and clears a card's art, which lives in two places: the picture's bytes in a file
 * named after the card's id, and its MIME type in the card row's image column. The row decides
 * whether a card has art, and the file supplies the bytes. Writers take the sync guards for the
 * card and then its art before changing either. Database locks are kept short where files are
 * read, and a separate pass corrects the type of animated pictures already stored.
 */
#include "storage/card_art.hpp"

#include <filesystem>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "media/image_sniff.hpp"
#include "media/image_store.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/auto_tags.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_tags.hpp"
#include "vault/crypto.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::storage {

namespace fs = std::filesystem;

namespace {

// Chooses the type kept in the row, marking animation from the bytes. An animated PNG is
// recognised only when declared as image/png in any letter case, an animated WebP whatever was
// declared. Other types are kept as given, so "image/PNG" for a still picture stays in capitals.
std::string row_mime(std::string_view uri_mime, const media::Bytes& bytes) {
    if (core::ascii_lower(uri_mime) == "image/png" && media::png_is_animated(bytes)) return "image/apng";
    if (media::webp_is_animated(bytes)) return "image/awebp";
    return std::string(uri_mime);
}

// A document without the field, or with it set to null, counts as not imported.
bool card_is_imported(const nlohmann::json& doc) {
    if (!doc.is_object()) return false;
    auto it = doc.find("imported_from");
    return it != doc.end() && !it->is_null();
}

}  // namespace

std::optional<std::string> card_image_get(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id) {
    const std::string folder = media::images_dir(images);
    std::optional<std::string> mime;
    {
        // The lock ends with this block, so the file is read and opened without holding the
        // database. A failed query counts as a card without art.
        auto conn = db.lock();
        try {
            auto stmt = conn->cached("SELECT image FROM cards WHERE id=?1");
            stmt->bind_all(id);
            if (stmt->step()) mime = stmt->get_text_opt(0);
        } catch (const std::exception&) {
            mime.reset();
        }
    }
    if (!mime || mime->empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::string path;
    try {
        path = media::image_variant_path(folder, id, media::kPictureExt);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (core::read_file_errno(path, bytes) != 0) return std::nullopt;
    // The file's own bytes tell whether it is sealed, so sealed and plain pictures can lie side by
    // side. A failure to open one is not caught here and reaches the caller.
    if (core::looks_sealed(bytes)) bytes = vault::open_with_vault_key(vault, bytes);
    return media::data_uri_build(*mime, bytes);
}

// Replaces a card's art and returns the automatic tag it added, or nothing. A bad URI, a missing
// card or, with encrypt set, a locked vault throws before the picture is written. An absent
// user_change counts as false.
std::optional<std::string> card_image_set(media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                                          std::string id, std::string data_uri, bool encrypt,
                                          std::optional<bool> user_change) {
    auto card_guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", id)});
    auto art_guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("art", id)});
    const std::string folder = media::images_dir(images);
    auto decoded = media::data_uri_decode(data_uri);
    if (!decoded) throw Error("not a data: image URI");
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder is no error; ec is set only when the folder could not be made.
    if (ec) throw_os_error(ec);
    const std::string mime = row_mime(decoded->first, decoded->second);
    if (encrypt) (void)vault.key();  // "vault is locked" before anything is looked up

    // The row is looked up before the picture is written, so art for a card that is gone
    // leaves no file behind.
    bool had_art = false;
    {
        auto conn = db.lock();
        bool found = false;
        try {
            // A NULL image gives 0, not NULL, because a false operand settles the AND, so
            // get_int64 always has a number to read.
            auto stmt = conn->cached("SELECT image IS NOT NULL AND image != '' FROM cards WHERE id=?1");
            stmt->bind_all(id);
            if (stmt->step()) {
                found = true;
                had_art = stmt->get_int64(0) != 0;
            }
        } catch (const std::exception&) {
            found = false;
        }
        if (!found) throw Error("card no longer exists");
    }

    db::ContentWrite write(vault, {db::ContentKind::Image, id});
    const std::string path = media::image_variant_path(folder, id, media::kPictureExt);
    if (encrypt) {
        write.seal_file(path, decoded->second);
    } else {
        write.plain_file(path, decoded->second);
    }
    // The row update and the removal of old thumbnails run together in this callback, after the
    // new file has been handed to the write.
    write.upsert(db, [&](db::Connection& conn) {
        conn.cached("UPDATE cards SET image=?2, updated_at=?3 WHERE id=?1")
            ->bind_all(id, mime, static_cast<std::int64_t>(core::now_secs()))
            .run();
        // The lookup's lock was released earlier, so the card may have been deleted since; no
        // changed row means just that, and the thumbnails are then left alone.
        if (conn.changes() == 0) throw Error("card no longer exists");
        // Thumbnails made from the previous picture would otherwise go on being used for the new
        // one.
        media::image_thumbs_remove(folder, id);
    });

    // A first picture is not a change of art, so it earns no tag; neither does a write that the
    // user did not make.
    if (!user_change.value_or(false) || !had_art) return std::nullopt;
    const auto setting = edit_auto_tag(vault, db);
    if (!setting) return std::nullopt;
    const auto tag = auto_tag_add(*setting, "image", "new art");
    if (!tag) return std::nullopt;
    // Loaded only after the setting has asked for a tag, which spares opening the card when the
    // feature is off.
    const auto doc = card_stored_load(vault, db, id);
    if (!doc || !card_is_imported(*doc)) return std::nullopt;
    // Zero means that no card was changed, for instance because the tag was already there, so no
    // tag is reported as added.
    if (cards_add_tags(vault, db, {id}, {*tag}) == 0) return std::nullopt;
    return tag;
}

// Removes the picture and empties the row's image column, with the database locked across both
// steps. The art guard is the deleting kind, while the card itself counts as changed.
void card_image_clear(media::ImagesDir& images, vault::Vault& vault, db::Db& db, std::string id) {
    auto card_guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", id)});
    auto art_guard = media::SyncSaveGuard::deleted(db, vault, {media::item_ref("art", id)});
    const std::string folder = media::images_dir(images);
    auto conn = db.lock();
    bool has_row = false;
    try {
        auto stmt = conn->cached("SELECT 1 FROM cards WHERE id=?1");
        stmt->bind_all(id);
        has_row = stmt->step();
    } catch (const std::exception&) {
        has_row = false;
    }
    // Without a row, an id shaped like another kind's key names that kind's picture, not art.
    if (has_row || !card_safe_id_reserved(card_safe_id(id))) media::images_remove(folder, {media::image_file_stem(id)});
    // Runs even when no row was found; it then matches nothing and has no effect.
    conn->cached("UPDATE cards SET image=NULL, updated_at=?2 WHERE id=?1")
        ->bind_all(id, static_cast<std::int64_t>(core::now_secs()))
        .run();
}

// Rechecks stored art and marks animated pictures in their rows, returning how many updates ran.
// Rows already marked are left out of the query, so a second run reads only the rest.
std::int64_t cards_detect_animated(media::ImagesDir& images, vault::Vault& vault, db::Db& db) {
    const std::string folder = media::images_dir(images);
    std::vector<std::string> ids;
    {
        // The ids are gathered first and the lock is let go, so the file reads below do not block
        // the database.
        auto conn = db.lock();
        auto stmt =
            conn->cached("SELECT id FROM cards WHERE image IS NOT NULL AND image NOT IN ('image/apng', 'image/awebp')");
        while (stmt->step())
            if (auto id = stmt->get_text_opt(0)) ids.push_back(std::move(*id));
    }
    std::int64_t marked = 0;
    for (const auto& id : ids) {
        // The file card_image_set wrote: the id's stem, which never leaves the folder.
        std::optional<media::Bytes> bytes;
        try {
            bytes = vault::file_read_maybe_sealed(vault, media::image_variant_path(folder, id, media::kPictureExt));
        } catch (const std::exception&) {
            bytes.reset();
        }
        // A picture that is absent or cannot be opened is skipped, and the pass goes on to the
        // next card.
        if (!bytes) continue;
        std::string mime;
        // The bytes alone decide here; the type in the row is not consulted, and a still picture
        // keeps the type it has.
        if (media::png_is_animated(*bytes)) {
            mime = "image/apng";
        } else if (media::webp_is_animated(*bytes)) {
            mime = "image/awebp";
        } else {
            continue;
        }
        try {
            auto conn = db.lock();
            // Leaves updated_at as it was, unlike setting or clearing art, so this pass does not
            // make cards look recently edited.
            conn->cached("UPDATE cards SET image=?2 WHERE id=?1")->bind_all(id, mime).run();
            ++marked;
        } catch (const std::exception&) {
            // Left unmarked, and not counted.
        }
    }
    return marked;
}

}  // namespace ovik::storage
