/*
 * Replaces the content of an existing card with an imported document. The import is parsed and
 * given the target's id, the target row is checked, and stored asset entries worth keeping are
 * added to the document. Then pictures are extracted, the old version is snapshotted, the new
 * document is sealed over the old file, and the row is updated from fields derived from that same
 * document. Steps that need the old file (carrying assets, the snapshot, the list of dropped
 * pictures) come before the sealing, which overwrites it.
 */
#include "storage/card_merge.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/json_member.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "db/storage_core.hpp"
#include "media/image_store.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/card_assets.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_fields.hpp"
#include "storage/json_text_read.hpp"
#include "storage/snapshots.hpp"

namespace ovik::storage {

namespace {

using Json = nlohmann::json;

constexpr const char* kGone = "The card to merge into no longer exists.";
constexpr std::string_view kAssetScheme = "qelchat-asset://";

bool stored_asset_entry(const Json& e) {
    if (!e.is_object()) return false;
    auto uri = e.find("uri");
    return uri != e.end() && uri->is_string() && uri->get_ref<const std::string&>().starts_with(kAssetScheme);
}

// The `contains` tests must come first: operator[] on a const JSON object is undefined for a
// missing key.
bool texts(const Json& e, const char* a, const char* b) {
    return e.is_object() && e.contains(a) && e[a].is_string() && e.contains(b) && e[b].is_string();
}

// With the error_code overload a file system error reads as false instead of throwing.
bool regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The stored version's stored-asset entries the import neither repeats (same URI) nor replaces
// (same type and name, with the import's picture really stored), after the import's own.
void carry_assets(Json& doc, const Json& stored, const std::string& images_folder) {
    const Json& old = core::json_member(core::json_member(stored, "data"), "assets");
    if (!old.is_array() || old.empty()) return;
    const Json& in = core::json_member(core::json_member(doc, "data"), "assets");
    // An `assets` value that is not an array counts as an empty list, and is replaced below if an
    // old entry is carried over.
    const Json incoming = in.is_array() ? in : Json::array();

    // Two grounds for leaving an old entry out. Say the old version has type "icon", name "main"
    // under key a, and the import has the same pair under key b: if b's picture file exists, a is
    // left out; if it does not, a is appended, so the card keeps a usable picture. An equal URI is
    // enough without a file check.
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::string> uris;
    for (const auto& e : incoming) {
        auto key = media::asset_key_from_uri(e);
        if (!key) continue;
        uris.push_back(e["uri"].get<std::string>());
        if (texts(e, "type", "name") && regular_file(images_folder + "/" + *key + std::string(media::kPictureExt)))
            names.emplace_back(e["type"].get<std::string>(), e["name"].get<std::string>());
    }
    Json merged = incoming;
    for (const auto& e : old) {
        if (!stored_asset_entry(e)) continue;
        const std::string& uri = e["uri"].get_ref<const std::string&>();
        if (std::find(uris.begin(), uris.end(), uri) != uris.end()) continue;
        if (texts(e, "type", "name") &&
            std::find(names.begin(), names.end(), std::pair{e["type"].get<std::string>(), e["name"].get<std::string>()}) !=
                names.end())
            continue;
        merged.push_back(e);
    }
    // Nothing to store, so the import does not gain an empty `assets` list.
    if (merged.empty()) return;
    Json& data = doc["data"];
    // operator[] creates a missing `data` as null; it becomes an object so that `assets` can be
    // set in it.
    if (data.is_null()) data = Json::object();
    data["assets"] = std::move(merged);
}

}  // namespace

void card_merge_import(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                       std::string card_json, bool encrypt_images, std::string target_id) {
    card_merge_import_at(root, images, vault, db, std::move(card_json), encrypt_images, std::move(target_id),
                         core::system_clock());
}

void card_merge_import_at(db::DataRoot& root, media::ImagesDir& images, vault::Vault& vault, db::Db& db,
                          std::string card_json, bool encrypt_images, std::string target_id,
                          const core::Clock& clock) {
    const std::string blobs = db::blobs_dir(root);
    const std::string images_folder = media::images_dir(images);
    Json doc = json_read(card_json);
    // The JSON text "null" is taken as an empty card; arrays, numbers and strings are refused
    // below.
    if (doc.is_null()) doc = Json::object();
    if (!doc.is_object()) throw Error("card is not a JSON object");
    // Overwrites the import's own id, so that the sealed document and the row name the same card.
    doc["id"] = target_id;
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("card", target_id)});

    {
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT 1 FROM cards WHERE id=?1");
        stmt->bind_all(target_id);
        if (!stmt->step()) throw Error(kGone);
    }

    const std::string blob_path = card_blob_path(blobs, target_id);
    // Without a stored document there is nothing to carry over and the merge goes on.
    if (auto stored = blob_json_load(vault, blob_path)) {
        // carry_assets writes into `data`, which works for an object, and for null or a missing
        // value by making one; other types are refused here with a clear text.
        if (auto data = doc.find("data"); data != doc.end() && !data->is_null() && !data->is_object())
            throw Error("card data is not a JSON object");
        carry_assets(doc, *stored, images_folder);
    }

    db::ContentWrite write(vault, {db::ContentKind::Card, target_id});
    const auto mime = extract_image(doc, images, card_safe_id(target_id), write, encrypt_images);
    {
        std::error_code ec;
        std::filesystem::create_directories(blobs, ec);
        if (ec) throw_os_error(ec);
    }
    const auto now = static_cast<std::int64_t>(core::unix_secs(clock.now()));
    // The snapshot time is in milliseconds while updated_at below takes seconds: 1,700,000,000
    // becomes 1,700,000,000,000.
    snapshot_before_edit(vault, db, target_id, doc, now * 1000);
    // Compares the new document with the file still on disk, so it must run before seal_file; the
    // pictures themselves go after the new document is written.
    const auto dropped = card_dropped_asset_keys(vault, blob_path, doc);
    write.seal_file(blob_path, json_write(doc));
    media::images_remove(images_folder, dropped);

    // Folder and auto tag are passed as absent because the UPDATE below does not write them.
    CardMeta row = card_row_fields(doc, std::nullopt, mime, std::nullopt);
    const auto [description, personality, scenario] = card_text_fields(core::json_member(doc, "data"));
    const std::string search_text = card_search_text(doc);
    const std::string features =
        row.features && row.features->is_object() && !row.features->empty() ? json_write(*row.features) : "{}";
    write.upsert(db, [&](db::Connection& conn) {
        // COALESCE keeps the old image when the import brings none. The update columns survive
        // only if both link ids are unchanged: the same ovik_id with version id 4 replaced by 5
        // clears them. IS treats two NULLs as equal, and SQLite evaluates the right-hand sides on
        // the old row, so the comparison is not disturbed by ovik_id being set in the same
        // statement.
        auto stmt = conn.cached(
            "UPDATE cards SET name=?2, creator=?3, spec_source=?4, blob_path=?5, image=COALESCE(?6, image), "
            "description=?7, personality=?8, scenario=?9, search_text=?10, updated_at=?11, features=?12, "
            "char_name=?13, extras=?14, "
            "update_status=CASE WHEN ?15 IS ovik_id AND ?16 IS ovik_version_id THEN update_status ELSE NULL END, "
            "update_version_num=CASE WHEN ?15 IS ovik_id AND ?16 IS ovik_version_id THEN update_version_num ELSE "
            "NULL END, ovik_id=?15, ovik_version_id=?16, ovik_version_num=?17, ovik_indexed=1 WHERE id=?1");
        stmt->bind_all(target_id, row.name, row.creator, row.spec_source, blob_path, row.image, description,
                       personality, scenario, search_text, now, features, row.char_name.value_or(""),
                       row.extras.value_or(""), row.ovik_id, row.ovik_version_id, row.ovik_version_num)
            .run();
        // The lock was released after the first lookup, so the row may have been deleted since;
        // then no row matches.
        if (conn.changes() == 0) throw Error(kGone);
    });
}

}  // namespace ovik::storage
