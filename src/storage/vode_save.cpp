/*
 * Saves a chat document as a sealed file plus its row in `chats` and a preview cache row, and
 * reads the document back. Whole texts go through vode_save_core, which parses out the row values
 * and preview; saves that already know these enter at vode_save_known or vode_save_known_parts.
 * Both routes end in save_known, which settles the time, runs the checks, seals the file and then
 * writes the rows. vode_save takes the sync guard first, then the chat writers' lock, and the
 * database connection only for short stretches inside. The other save functions take no writers'
 * lock themselves and rely on the caller holding it.
 */
#include "storage/vode_save.hpp"

#include <filesystem>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "db/no_rows.hpp"
#include "db/storage_core.hpp"
#include "media/sync_save_guard.hpp"
#include "storage/json_text_read.hpp"
#include "storage/safe_id_taken.hpp"
#include "storage/vode_art.hpp"
#include "storage/vode_fields.hpp"
#include "storage/vode_preview.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

// Caps only the row's copy of the note; the sealed document keeps it whole.
constexpr std::size_t kNoteChars = 200;

std::int64_t now() { return static_cast<std::int64_t>(core::now_secs()); }

// A missing, non-string or all-whitespace note gives nothing. Trimming comes before the cut, so
// leading spaces don't use up the limit.
std::optional<std::string> note_of(const Json& doc) {
    auto it = doc.find("note");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const auto note = core::trim_unicode_space(it->get_ref<const std::string&>());
    if (note.empty()) return std::nullopt;
    return std::string(core::utf8_prefix(note, kNoteChars));
}

// The fallback also covers a member of the wrong type, but an empty string counts as present: a
// title of "" stays "".
std::string text_member(const Json& doc, const char* key, std::string fallback) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Chat blobs are named after the safe id, so two ids that differ only in '/', '\' or ':'
// against '_' would share one file, and so would chat X and an (older) card "vode_X". A
// chat's first save refuses an id whose file another row already names.
void refuse_shared_file(db::Connection& conn, const std::string& id) {
    // A chat that already has a row passes at once, so this check never blocks saving it again.
    if (conn.cached("SELECT 1 FROM chats WHERE id=?1")->bind_all(id).step()) return;
    // For the id "a:b" the safe form is "a_b", so the lookup among the cards asks for "vode_a_b".
    const std::string safe = vode_safe_id(id);
    if (safe_id_taken(conn, "chats", safe, id) || safe_id_taken(conn, "cards", "vode_" + safe, std::nullopt))
        throw Error("this chat's id names the same saved file as another item, so the chat can't be saved");
}

}  // namespace

std::mutex& vode_write_lock() {
    static std::mutex lock;
    return lock;
}

std::string vode_safe_id(std::string_view id) { return core::id_file_name(id, "That chat id is not allowed."); }

// Blobs folder "data" and id "x/y" give "data/vode_x_y.blob". An id vode_safe_id refuses throws
// here too.
std::string vode_blob_path(std::string_view blobs, std::string_view id) {
    std::string path(blobs);
    path += "/vode_";
    path += vode_safe_id(id);
    path += ".blob";
    return path;
}

// Only `id` is required: at() and get throw when it is absent or not a string, while the text
// members fall back to defaults.
VodeFields vode_fields_of(const Json& doc) {
    VodeFields f;
    f.meta.id = doc.at("id").get<std::string>();
    f.meta.card_id = text_member(doc, "card_id", "");
    f.meta.title = text_member(doc, "title", "New chat");
    f.meta.note = note_of(doc);
    f.meta.temp_persona = vode_temp_persona(doc);
    f.group_size = vode_group_size(doc);
    // The size is kept twice: a group of 1 is stored as 1 in the row, but the meta's own field is
    // left unset.
    if (f.group_size >= 2) f.meta.group_size = f.group_size;
    if (auto art = vode_art_image_keys(doc)) f.meta.art = art->first;
    return f;
}

VodeSaved vode_save_core(const std::string& blobs, vault::Vault& vault, db::Db& db, std::string_view text) {
    Json doc = json_read(text);
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) throw Error("vode has no id");

    std::string stored;
    bool keep_time = false;
    if (auto keep = doc.find("keepUpdatedAt"); keep != doc.end()) {
        // The flag is an instruction to the save, not chat content, so it is erased whatever its
        // value; only a literal true keeps the old time.
        keep_time = keep->is_boolean() && keep->get<bool>();
        doc.erase(keep);
        // The map orders keys bytewise at every depth; a repeated key kept its last value.
        stored = json_write(doc);
    } else {
        // Without the flag the text is sealed byte for byte, with its own key order and spacing.
        stored = std::string(text);
    }

    VodeFields fields = vode_fields_of(doc);
    if (auto m = doc.find("messages"); m != doc.end() && m->is_array())
        fields.meta.msg_count = static_cast<std::int64_t>(m->size());
    const std::optional<VodePreview> preview = vode_preview_build(doc);
    // Everything needed from the parsed tree has to be taken above this line.
    doc = Json();  // the rest works on the text
    return vode_save_known(blobs, vault, db, std::move(fields), preview, keep_time, std::move(stored));
}

namespace {

// The rest of a save once its row values and preview are known; `seal` writes the sealed file.
VodeMeta save_known(const std::string& blobs, vault::Vault& vault, db::Db& db, VodeFields fields,
                    const std::optional<VodePreview>& preview, bool keep_time,
                    const std::function<void(db::ContentWrite&, const std::string&)>& seal) {
    VodeMeta meta = std::move(fields.meta);
    // These references point into the local `meta`, so it must not be moved from before the rows
    // are written.
    const std::string& id = meta.id;
    const std::string& card_id = meta.card_id;
    const std::int64_t group_size = fields.group_size;

    std::int64_t at = 0;
    if (keep_time) {
        auto conn = db.lock();
        try {
            auto stmt = conn->cached("SELECT updated_at FROM chats WHERE id=?1");
            // Keeping the time needs an earlier row; a chat saved for the first time gets the
            // current time, as does one whose lookup fails.
            at = stmt->bind_all(id).step() ? stmt->get_int64(0) : now();
        } catch (const std::exception&) {
            at = now();
        }
    } else {
        at = now();
    }
    meta.updated_at = at;

    const std::string path = vode_blob_path(blobs, id);
    {
        auto conn = db.lock();
        // Both checks run before anything is sealed, so a refused save leaves an existing file and
        // row as they were.
        if (!conn->cached("SELECT 1 FROM cards WHERE id=?1")->bind_all(card_id).step())
            throw Error("this chat's character no longer exists, so the chat can't be saved");
        refuse_shared_file(*conn, id);
    }

    std::error_code ec;
    // A folder that already exists is no error here; `ec` is set only for a real failure.
    std::filesystem::create_directories(blobs, ec);
    if (ec) throw_os_error(ec);

    db::ContentWrite write(vault, {db::ContentKind::Chat, id});
    // Sealing precedes the upsert, so when it throws, the row is not touched.
    seal(write, path);
    write.upsert(db, [&](db::Connection& conn) {
        // On conflict `created_at` and `blob_path` are left out of the update. A chat first saved
        // at 100 and again at 250 ends with created_at 100 and updated_at 250.
        conn.cached(
                "INSERT INTO chats (id, card_id, title, blob_path, msg_count, created_at, updated_at, note, temp_persona, "
                "art, group_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
                "card_id=excluded.card_id, title=excluded.title, msg_count=excluded.msg_count, "
                "updated_at=excluded.updated_at, note=excluded.note, temp_persona=excluded.temp_persona, "
                "art=excluded.art, group_size=excluded.group_size")
            ->bind_all(id, card_id, meta.title, path, meta.msg_count, at, meta.note, meta.temp_persona.value_or(""),
                       meta.art, group_size)
            .run();
        try {
            // Passing no `previous` matters when the time was kept: the old entry then has the
            // same `at` but describes the old text, and must be replaced.
            vode_preview_put(conn, id, at, preview);
        } catch (const std::exception&) {
            // The chat is saved; the preview is worked out again on its next read.
        }
    });
    return meta;
}

}  // namespace

VodeSaved vode_save_known(const std::string& blobs, vault::Vault& vault, db::Db& db, VodeFields fields,
                          const std::optional<VodePreview>& preview, bool keep_time,
                          std::string stored) {
    // The lambda reads `stored` by reference, so the text may be moved into the result only after
    // save_known has returned.
    VodeMeta meta = save_known(blobs, vault, db, std::move(fields), preview, keep_time,
                               [&](db::ContentWrite& write, const std::string& path) { write.seal_file(path, stored); });
    return {std::move(meta), std::move(stored)};
}

VodeMeta vode_save_known_parts(const std::string& blobs, vault::Vault& vault, db::Db& db, VodeFields fields,
                               const std::optional<VodePreview>& preview,
                               std::span<const std::span<const std::uint8_t>> parts, const core::PieceSink& sink) {
    // The false means a save from parts always takes the current time.
    return save_known(blobs, vault, db, std::move(fields), preview, false,
                      [&](db::ContentWrite& write, const std::string& path) { write.seal_file_parts(path, parts, sink); });
}

VodeMeta vode_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string vode_json) {
    // Taken before the writers' lock; the chat is named once the document is read.
    auto guard = media::SyncSaveGuard::items(db, vault, {});
    std::lock_guard lock(vode_write_lock());
    const std::string blobs = db::blobs_dir(root);
    auto meta = vode_save_core(blobs, vault, db, vode_json).meta;
    // The id is known only now; a save that throws never reaches this line.
    guard.add(media::item_ref("vode", meta.id));
    return meta;
}

ipc::RawBytes vode_load(vault::Vault& vault, db::Db& db, std::string id) {
    std::string path;
    {
        auto conn = db.lock();
        // The file is found by the path kept in the row, not by one rebuilt from the id.
        auto stmt = conn->cached("SELECT blob_path FROM chats WHERE id=?1");
        if (!stmt->bind_all(id).step()) throw Error(db::not_found_error("vode", id, db::NoRows()));
        path = stmt->get_text(0);
    }
    const std::vector<std::uint8_t> sealed = db::blob_missing_error(path);
    core::Bytes plain = vault::open_with_vault_key(vault, sealed);
    // The bytes go out raw, with no later decoding step here to catch bad text, so they are
    // checked first.
    if (!core::valid_utf8(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())))
        throw Error("vode blob is not valid UTF-8");
    return ipc::RawBytes{std::move(plain)};
}

void vode_set_timestamps(vault::Vault& vault, db::Db& db, std::string id, std::optional<std::int64_t> created_at,
                         std::int64_t updated_at) {
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref("vode", id)});
    auto conn = db.lock();
    // Only the row changes; the sealed document is not rewritten. Previews are keyed by
    // `updated_at`, so one cached under the former time no longer matches a changed one.
    conn->cached("UPDATE chats SET created_at=COALESCE(?2, created_at), updated_at=?3 WHERE id=?1")
        ->bind_all(id, created_at, updated_at)
        .run();
}

void vode_id_check(db::Connection& conn, const std::string& id) { refuse_shared_file(conn, id); }

}  // namespace ovik::storage
