#include "storage/cards_save.hpp"

#include <algorithm>
#include <iostream>
#include <unistd.h>

#include <filesystem>
#include <span>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_member.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "db/storage_core.hpp"
#include "media/image_store.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/auto_tags.hpp"
#include "storage/card_assets.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_compare.hpp"
#include "storage/card_fields.hpp"
#include "storage/card_org.hpp"
#include "storage/card_upsert.hpp"
#include "storage/json_text_read.hpp"
#include "storage/snapshots.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

bool holds_text(const Json& list, const std::string& text) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [&](const Json& t) { return t.is_string() && t == text; });
}

Json* metadata_of(Json& doc) {
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) return nullptr;
    auto meta = data->find("metadata");
    if (meta == data->end() || !meta->is_object()) return nullptr;
    return &*meta;
}

// The automatic "edited" tag of an imported card whose content changed, when the user switched
// it on. Adds it to the document and gives it; every failure on the way only means no tag.
std::optional<std::string> add_edited_tag(vault::Vault& vault, db::Db& db, const std::string& id, Json& doc) {
    auto imported = doc.find("imported_from");
    if (imported == doc.end() || imported->is_null()) return std::nullopt;
    const auto setting = edit_auto_tag(vault, db);
    if (!setting) return std::nullopt;
    const auto tag = auto_tag_add(*setting, "edited", "edited");
    if (!tag) return std::nullopt;
    const auto previous = card_stored_load(vault, db, id);
    if (!previous) return std::nullopt;

    Json* meta = metadata_of(doc);
    auto org = doc.find("org");
    const bool in_org = org != doc.end() && org->is_object() && holds_text(org->value("tags", Json()), *tag);
    if (in_org && (meta == nullptr || holds_text(meta->value("tags", Json()), *tag))) return std::nullopt;
    if (!card_content_changed(*previous, doc)) return std::nullopt;

    if (meta != nullptr) (*meta)["tags"] = tags_add_one(meta->value("tags", Json()), *tag);
    Json& org_obj = doc["org"];
    if (!org_obj.is_object()) org_obj = Json::object();
    org_obj["tags"] = tags_add_one(org_obj.value("tags", Json()), *tag);
    return tag;
}

// A file's previous content, put back when the save that replaced it fails afterwards.
class FileUndo {
public:
    explicit FileUndo(std::string path) : path_(std::move(path)) {
        existed_ = core::read_file_errno(path_, previous_) == 0;
    }
    // Best effort: the failure being answered is the save's own.
    void restore() const noexcept {
        try {
            if (existed_)
                core::write_atomic(path_, std::span<const std::uint8_t>(previous_), 0600);
            else
                ::unlink(path_.c_str());
        } catch (const std::exception& caught) {
            std::cerr << "[storage] a card's file could not be put back: " << caught.what() << "\n";
        }
    }

private:
    std::string path_;
    bool existed_ = false;
    std::vector<std::uint8_t> previous_;
};

void create_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw_os_error(ec);
}

}  // namespace

CardMeta card_save(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                   std::string card_json, bool encrypt_images,
                   std::optional<std::string> folder_id) {
    return card_save_at(root, images, vault, db, std::move(card_json), encrypt_images, std::move(folder_id),
                        core::system_clock());
}

CardMeta card_save_at(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                      std::string card_json, bool encrypt_images,
                      std::optional<std::string> folder_id, const core::Clock& clock) {
    const std::string blobs = db::blobs_dir(root);
    const std::string images_folder = media::images_dir(images);

    Json doc = json_read(card_json);
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) throw Error("card has no id");
    const std::string id = doc["id"].get<std::string>();
    const std::string safe = card_safe_id(id);

    const std::optional<std::string> folder = folder_choice(std::move(folder_id));
    // Before any lock: the card, and its art once the save stores a picture.
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", id)});
    {
        auto conn = db.lock();
        card_id_check(*conn, id);
        // The row would refuse it after the files were written: a save that fails changes nothing.
        if (folder && !conn->cached("SELECT 1 FROM folders WHERE id=?1")->bind_all(*folder).step())
            throw Error("FOREIGN KEY constraint failed");
    }

    const auto auto_tag = add_edited_tag(vault, db, id, doc);
    // Only a save that added the tag rewrites the document; otherwise it is kept byte for byte.
    if (auto_tag) card_json = json_write(doc);

    // The card's art and its blob are the files of one save.
    db::ContentWrite write(vault, {db::ContentKind::Card, id});
    const auto mime = extract_image(doc, images, safe, write, encrypt_images);
    if (mime) guard.add(media::item_ref("art", id));
    CardMeta row = card_row_fields(doc, folder, mime, auto_tag);
    const auto now = static_cast<std::int64_t>(core::unix_secs(clock.now()));
    row.created_at = now;
    row.updated_at = now;

    create_folder(blobs);
    const std::string blob_path = card_blob_path(blobs, id);
    snapshot_before_edit(vault, db, id, doc, now * 1000);
    const auto stale = card_dropped_asset_keys(vault, blob_path, doc);

    const auto [description, personality, scenario] = card_text_fields(core::json_member(doc, "data"));
    const std::string search_text = card_search_text(doc);
    const FileUndo undo(blob_path);
    write.seal_file(blob_path, card_json);
    try {
        write.upsert(db, [&](db::Connection& conn) {
            card_row_upsert(conn, row, blob_path, search_text, description, personality, scenario);
        });
    } catch (...) {
        undo.restore();
        throw;
    }
    // Only once the row holds the new version: a failed save keeps the pictures it named.
    media::images_remove(images_folder, stale);
    return row;
}

}  // namespace ovik::storage
