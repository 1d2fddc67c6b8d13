/*
 * Keeps three kinds of JSON document, each as an encrypted blob file plus a database row holding
 * the details its list shows. A save parses the text to work out the row, takes the sync save
 * guard, and lets write_document seal the file and then upsert the row. A load goes from the row's
 * path to the file and returns the decrypted text, while a delete removes the row before the file.
 * The lists read rows alone and open no blob. What differs between kinds sits in the Kind
 * constants and in each save's own SQL.
 */
#include "storage/lore/lore_store.hpp"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <system_error>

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
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

// What the shared load, save and delete helpers need to know about a kind. The table name is
// pasted into SQL text, so it must come from the constants below and not from input.
struct Kind {
    const char* table;
    const char* prefix;     // of the blob file name
    const char* sync_kind;  // named in the sync save guard
    const char* label;      // in the failure texts
    db::ContentKind content;
};

const Kind kWorldbook{"worldbooks", "wb_", "lorebook", "worldbook", db::ContentKind::Lorebook};
const Kind kStory{"stories", "story_", "story", "story", db::ContentKind::Story};
const Kind kForge{"forge_sessions", "forge_", "forge", "forge session", db::ContentKind::Forge};

// The text the page has always been given for a load of an id with no row.
constexpr const char* kNoRows = "Query returned no rows";

std::int64_t now_secs() { return static_cast<std::int64_t>(core::now_secs()); }

// Throws when the id is not allowed as a file name. The shared-file check uses the same result, so
// the name it compares is the one the blob path is built from.
std::string file_name_of(const Kind& kind, std::string_view id) {
    return core::id_file_name(id, std::string("That ") + kind.label + " id is not allowed.");
}

std::string blob_path_of(const Kind& kind, const std::string& blobs, std::string_view id) {
    return blobs + "/" + kind.prefix + file_name_of(kind, id) + ".blob";
}

std::string sql(const char* head, const Kind& kind, const char* tail) { return std::string(head) + kind.table + tail; }

// File names replace '/', '\' and ':' with '_', so two ids can name one blob. A document's
// first save refuses an id whose file another row of its kind already names.
void refuse_shared_file(db::Connection& conn, const Kind& kind, const std::string& id) {
    // A document that already has a row passes at once, so saving it again is not refused over its
    // file name.
    if (conn.cached(sql("SELECT 1 FROM ", kind, " WHERE id=?1"))->bind_all(id).step()) return;
    if (safe_id_taken(conn, kind.table, file_name_of(kind, id), id))
        throw Error(std::string("this ") + kind.label + "'s id names the same saved file as another " + kind.label +
                    ", so it can't be saved");
}

// Null means the key is absent or the document is not an object. A key that is present with a JSON
// null gives a pointer to that null, so callers still have to check the type.
const Json* member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// A missing key or a value that is not an array counts as 0, so a malformed document still gets a
// count.
std::int64_t array_size(const Json& doc, const char* key) {
    const Json* m = member(doc, key);
    return m && m->is_array() ? static_cast<std::int64_t>(m->size()) : 0;
}

std::optional<std::string> text_of(const Json& doc, const char* key) {
    const Json* m = member(doc, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// Gives nothing for fractions, texts and numbers above the signed 64-bit maximum, so callers fall
// back to their default. The unsigned case is tested first because the library's is_number_integer
// is also true for unsigned values, and 9223372036854775808 would not fit the signed result.
std::optional<std::int64_t> whole_number(const Json& doc, const char* key) {
    const Json* m = member(doc, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) {
        const auto v = m->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (m->is_number_integer()) return m->get<std::int64_t>();
    return std::nullopt;
}

std::string id_of(const Json& doc, const Kind& kind) {
    const Json* id = member(doc, "id");
    if (!id || !id->is_string()) throw Error(std::string(kind.label) + " has no id");
    return id->get<std::string>();
}

// Steps shared by the three saves once the row values are known: the blobs folder, the blob,
// the row; the caller holds the sync save guard, released after the lock.
void write_document(const Kind& kind, const std::string& blobs, const vault::Vault& vault, db::Db& db,
                    const std::string& id, const std::string& text,
                    const std::function<void(db::Connection&, const std::string& path)>& upsert) {
    // The path is worked out first, so a disallowed id throws before the folder, file or row is
    // touched.
    const std::string path = blob_path_of(kind, blobs, id);
    // The lock is a temporary that ends with this statement; it is not held while the file is
    // sealed, and the upsert below is given db itself.
    refuse_shared_file(*db.lock(), kind, id);
    std::error_code ec;
    std::filesystem::create_directories(blobs, ec);
    if (ec) throw_os_error(ec);
    db::ContentWrite write(vault, {kind.content, id});
    // The file is sealed before the row is written, so a failed seal throws before a row can point
    // to it.
    write.seal_file(path, text);
    write.upsert(db, [&](db::Connection& conn) { upsert(conn, path); });
}

std::string load_document(const Kind& kind, const vault::Vault& vault, db::Db& db, const std::string& id) {
    std::string path;
    {
        // The block releases the statement and the lock once the path is copied out, so reading
        // and decrypting don't hold up other database work.
        auto conn = db.lock();
        auto stmt = conn->cached(sql("SELECT blob_path FROM ", kind, " WHERE id=?1"));
        if (!stmt->bind_all(id).step()) {
            // The kind is recognised by its address, which works because callers pass the
            // constants themselves by reference; a copy of kStory would get the other text.
            if (&kind == &kStory) throw Error(db::not_found_error("story", id, db::NoRows()));
            throw Error(kNoRows);
        }
        path = stmt->get_text(0);
    }
    const std::vector<std::uint8_t> sealed = db::blob_missing_error(path);
    core::Bytes plain = vault::open_with_vault_key(vault, sealed);
    std::string text(reinterpret_cast<const char*>(plain.data()), plain.size());
    // The bytes go back as text without being parsed again, so this is the load's own check of the
    // content.
    if (!core::valid_utf8(text)) throw Error(std::string(kind.label) + " blob is not valid UTF-8");
    return text;
}

void delete_document(const Kind& kind, vault::Vault& vault, db::Db& db, const std::string& id) {
    // Taken before the lock, so it is destroyed after it: locals go in reverse order. Swapping the
    // two declarations would let the guard finish while the database is still locked.
    auto guard = media::SyncSaveGuard::deleted(db, vault, {media::item_ref(kind.sync_kind, id)});
    auto conn = db.lock();
    std::optional<std::string> path;
    try {
        auto stmt = conn->cached(sql("SELECT blob_path FROM ", kind, " WHERE id=?1"));
        if (stmt->bind_all(id).step()) path = stmt->get_text(0);
    } catch (const std::exception&) {
        // No path only means no file to remove.
    }
    // The row goes first. If this throws, the file is still there for the row that names it. The
    // result of unlink is ignored, so a file that is already gone doesn't fail the delete, and an
    // id with no row passes quietly.
    conn->cached(sql("DELETE FROM ", kind, " WHERE id=?1"))->bind_all(id).run();
    if (path) ::unlink(path->c_str());
}

}  // namespace

std::vector<WorldbookMeta> worldbook_list(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT id, name, entry_count, created_at, updated_at FROM worldbooks ORDER BY name");
    std::vector<WorldbookMeta> out;
    while (stmt->step())
        out.push_back({stmt->get_text(0), stmt->get_text(1), stmt->get_int64(2), stmt->get_int64(3), stmt->get_int64(4)});
    return out;
}

std::string worldbook_load(vault::Vault& vault, db::Db& db, std::string id) {
    return load_document(kWorldbook, vault, db, id);
}

// The parsed document supplies the row's values, but the blob gets worldbook_json exactly as
// received, so its formatting and unknown members survive. Text that isn't JSON or lacks a string
// id throws before the guard is taken.
WorldbookMeta worldbook_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string worldbook_json) {
    const std::string blobs = db::blobs_dir(root);
    const Json doc = json_read(worldbook_json);
    const std::string id = id_of(doc, kWorldbook);
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref(kWorldbook.sync_kind, id)});

    WorldbookMeta meta;
    meta.id = id;
    meta.name = text_of(doc, "name").value_or("Untitled worldbook");
    meta.entry_count = array_size(doc, "entries");
    meta.created_at = now_secs();
    const std::int64_t at = now_secs();
    meta.updated_at = at;

    // created_at is missing from the update list, so the row keeps the time of its first save. One
    // clock value is bound to both time columns of a new row.
    write_document(kWorldbook, blobs, vault, db, id, worldbook_json, [&](db::Connection& conn, const std::string& path) {
        conn.cached(
                "INSERT INTO worldbooks (id, name, blob_path, entry_count, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
                "entry_count=excluded.entry_count, updated_at=excluded.updated_at")
            ->bind_all(id, meta.name, path, meta.entry_count, at)
            .run();
    });
    return meta;
}

void worldbook_delete(vault::Vault& vault, db::Db& db, std::string id) { delete_document(kWorldbook, vault, db, id); }

// Decides whether a story is worth storing and works out its row, without touching the database.
// An empty id is an error. No pages and no outline items make it a draft, while 0 pages with 3
// outline items still give a row with a page_count of 0.
std::variant<StoryDraft, StoryMetaRow> story_fields(const Json& story) {
    const Json* id = member(story, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) throw Error("story has no id");
    StoryMetaRow row;
    row.id = id->get<std::string>();
    row.page_count = array_size(story, "pages");
    if (row.page_count == 0 && array_size(story, "outline") == 0) return StoryDraft{};
    // The clock gives seconds and this kind keeps milliseconds, so 1700000000 becomes
    // 1700000000000. It stands in for either time the document lacks.
    const std::int64_t now_ms = now_secs() * 1000;
    row.name = text_of(story, "name").value_or("");
    const Json* source = member(story, "source");
    // A missing source, one that is not an object and a kind that is not text all end as "plot".
    row.source_kind = (source ? text_of(*source, "kind") : std::nullopt).value_or("plot");
    row.created_at = whole_number(story, "createdAt").value_or(now_ms);
    row.updated_at = whole_number(story, "updatedAt").value_or(now_ms);
    return row;
}

std::vector<StoryMetaRow> story_list(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT id, name, page_count, source_kind, created_at, updated_at FROM stories ORDER BY updated_at DESC");
    std::vector<StoryMetaRow> out;
    while (stmt->step())
        out.push_back({stmt->get_text(0), stmt->get_text(1), stmt->get_int64(2), stmt->get_text(3), stmt->get_int64(4),
                       stmt->get_int64(5)});
    return out;
}

std::string story_load(vault::Vault& vault, db::Db& db, std::string id) { return load_document(kStory, vault, db, id); }

std::optional<StoryMetaRow> story_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string story_json) {
    auto fields = story_fields(json_read(story_json));
    // A draft leaves here, before the guard, the blob and the row. The caller gets an empty
    // optional, and a copy saved earlier stays as it was.
    if (std::holds_alternative<StoryDraft>(fields)) return std::nullopt;
    StoryMetaRow row = std::get<StoryMetaRow>(std::move(fields));
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref(kStory.sync_kind, row.id)});
    const std::string blobs = db::blobs_dir(root);

    // On a second save the row's created_at stays, even if the document now gives another
    // createdAt; the other columns follow the document.
    write_document(kStory, blobs, vault, db, row.id, story_json, [&](db::Connection& conn, const std::string& path) {
        conn.cached(
                "INSERT INTO stories (id, name, blob_path, page_count, source_kind, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
                "blob_path=excluded.blob_path, page_count=excluded.page_count, source_kind=excluded.source_kind, "
                "updated_at=excluded.updated_at")
            ->bind_all(row.id, row.name, path, row.page_count, row.source_kind, row.created_at, row.updated_at)
            .run();
    });
    return row;
}

void story_delete(vault::Vault& vault, db::Db& db, std::string id) { delete_document(kStory, vault, db, id); }

std::vector<ForgeSessionMetaRow> forge_session_list(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT id, name, saved_id, msg_count, has_card, created_at, updated_at, mode, subject_id FROM forge_sessions "
        "ORDER BY updated_at DESC");
    std::vector<ForgeSessionMetaRow> out;
    // The order must match both the SELECT and the struct's members, as the values are placed by
    // position. has_card is stored as a number, and anything but 0 reads as true.
    while (stmt->step())
        out.push_back({stmt->get_text(0), stmt->get_text(1), stmt->get_text_opt(2), stmt->get_int64(3),
                       stmt->get_int64(4) != 0, stmt->get_int64(5), stmt->get_int64(6), stmt->get_text(7),
                       stmt->get_text_opt(8)});
    return out;
}

std::string forge_session_load(vault::Vault& vault, db::Db& db, std::string id) {
    return load_document(kForge, vault, db, id);
}

// Unlike the other two saves, the name comes from the caller and not from the document. The rest
// of the row is read from the session JSON, which is stored as received.
ForgeSessionMetaRow forge_session_save(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string session_json,
                                       std::string name) {
    const std::string blobs = db::blobs_dir(root);
    const Json doc = json_read(session_json);
    const std::string id = id_of(doc, kForge);
    auto guard = media::SyncSaveGuard::items(db, vault, {media::item_ref(kForge.sync_kind, id)});

    ForgeSessionMetaRow row;
    row.id = id;
    row.name = std::move(name);
    row.saved_id = text_of(doc, "savedId");
    row.msg_count = array_size(doc, "messages");
    const Json* card = member(doc, "card");
    // An explicit null counts as no card, the same as a missing key, while an empty object counts
    // as a card.
    row.has_card = card && !card->is_null();
    row.created_at = now_secs();
    // The clock is read again only when the document has no time of its own.
    const auto updated = whole_number(doc, "updatedAt");
    row.updated_at = updated ? *updated : now_secs();
    // A session without a text mode is listed as "card". savedId and subjectId have no default and
    // stay empty.
    row.mode = text_of(doc, "mode").value_or("card");
    row.subject_id = text_of(doc, "subjectId");

    // Saving again refreshes the list details but leaves created_at as the first save set it. The
    // flag is bound as 1 or 0, which forge_session_list turns back into a bool.
    write_document(kForge, blobs, vault, db, id, session_json, [&](db::Connection& conn, const std::string& path) {
        conn.cached(
                "INSERT INTO forge_sessions (id, name, blob_path, saved_id, msg_count, has_card, created_at, updated_at, "
                "mode, subject_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
                "name=excluded.name, saved_id=excluded.saved_id, msg_count=excluded.msg_count, "
                "has_card=excluded.has_card, updated_at=excluded.updated_at, mode=excluded.mode, "
                "subject_id=excluded.subject_id")
            ->bind_all(id, row.name, path, row.saved_id, row.msg_count, row.has_card ? 1 : 0, row.created_at,
                       row.updated_at, row.mode, row.subject_id)
            .run();
    });
    return row;
}

void forge_session_delete(vault::Vault& vault, db::Db& db, std::string id) { delete_document(kForge, vault, db, id); }

}  // namespace ovik::storage
