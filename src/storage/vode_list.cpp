/*
 * Reads chat rows from the database as structs or as JSON text, supplies their previews and
 * searches titles. The list functions take the lock, bind a cached statement and pass its rows
 * through vode_meta_from_row, which reads columns by position. vode_previews has three stages:
 * look up stored previews under the lock, open and parse documents without it, then lock again to
 * store what was worked out.
 */
#include "storage/vode_list.hpp"

#include <limits>

#include "core/json_escape.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "vault/sealed_files.hpp"
#include "storage/cards_list.hpp"
#include "storage/json_text_write.hpp"
#include "storage/vode_preview.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kPreviewIds = 100;
constexpr std::uint64_t kSearchLimit = 10;

// LIMIT takes a signed integer; a larger limit means no limit.
std::int64_t sql_limit(std::uint64_t limit) {
    // A direct cast of 2^63 would come out negative, so anything above 9223372036854775807 is
    // clamped to it first.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(limit > most ? most : limit);
}

// A row that vode_meta_from_row rejects throws out of here, so the whole list fails rather than
// losing one row.
std::vector<VodeMeta> collect(db::Statement& stmt) {
    std::vector<VodeMeta> out;
    while (stmt.step()) out.push_back(vode_meta_from_row(stmt));
    return out;
}

// The rows as the list's JSON text.
ipc::JsonText write_rows(db::Statement& stmt) {
    ipc::JsonText answer;
    std::string& out = answer.text;
    out += '[';
    // The comma goes before every row but the first, and no rows at all give "[]".
    bool first = true;
    while (stmt.step()) {
        if (!first) out += ',';
        first = false;
        vode_meta_text(out, vode_meta_from_row(stmt));
    }
    out += ']';
    return answer;
}

// The column order here and in kRecent is a contract with vode_meta_from_row, which reads
// positions 0 to 8.
constexpr const char* kByCard =
    "SELECT id, card_id, title, msg_count, updated_at, note, temp_persona, art, group_size FROM chats WHERE "
    "card_id=?1 ORDER BY updated_at DESC";
// The EXISTS test filters before LIMIT counts, so chats whose card is gone take up no places in
// the result.
constexpr const char* kRecent =
    "SELECT id, card_id, title, msg_count, updated_at, note, temp_persona, art, group_size FROM chats WHERE "
    "EXISTS (SELECT 1 FROM cards WHERE cards.id = chats.card_id) ORDER BY updated_at DESC LIMIT ?1";

// A chat whose document has to be opened. `previous` is the stored text that could not be read as
// a preview, or nothing when none was stored for this version.
struct Pending {
    std::string id;
    std::string blob_path;
    std::int64_t at = 0;
    std::optional<std::string> previous;
};

// The outcome for one opened document. No `preview` means there is nothing to show, which is
// stored too, as empty text, so that the file need not be opened again for this version.
struct WorkedOut {
    std::string id;
    std::int64_t at = 0;
    std::optional<std::string> previous;
    std::optional<VodePreview> preview;
};

}  // namespace

std::vector<VodeMeta> vode_list(db::Db& db, std::string card_id) {
    auto conn = db.lock();
    auto stmt = conn->cached(kByCard);
    stmt->bind_all(card_id);
    return collect(*stmt);
}

std::vector<VodeMeta> vode_list_recent(db::Db& db, std::uint64_t limit) {
    auto conn = db.lock();
    auto stmt = conn->cached(kRecent);
    stmt->bind_all(sql_limit(limit));
    return collect(*stmt);
}

// Keys, their order and the conditions for leaving one out mirror to_json for VodeMeta, so a
// change to either belongs in both.
void vode_meta_text(std::string& out, const VodeMeta& m) {
    out += "{\"id\":";
    core::json_string_append(out, m.id);
    out += ",\"card_id\":";
    core::json_string_append(out, m.card_id);
    out += ",\"title\":";
    core::json_string_append(out, m.title);
    out += ",\"msg_count\":";
    json_text_int(out, m.msg_count);
    out += ",\"updated_at\":";
    json_text_int(out, m.updated_at);
    // An empty note is still written as "", unlike an empty temp_persona.
    if (m.note) out += ",\"note\":", core::json_string_append(out, *m.note);
    if (m.temp_persona && !m.temp_persona->empty()) out += ",\"temp_persona\":", core::json_string_append(out, *m.temp_persona);
    if (m.group_size && *m.group_size >= 2) out += ",\"group_size\":", json_text_int(out, *m.group_size);
    if (m.art) out += ",\"art\":", core::json_string_append(out, *m.art);
    out += '}';
}

ipc::JsonText vode_list_text(db::Db& db, std::string card_id) {
    auto conn = db.lock();
    auto stmt = conn->cached(kByCard);
    stmt->bind_all(card_id);
    return write_rows(*stmt);
}

ipc::JsonText vode_list_recent_text(db::Db& db, std::uint64_t limit) {
    auto conn = db.lock();
    auto stmt = conn->cached(kRecent);
    stmt->bind_all(sql_limit(limit));
    return write_rows(*stmt);
}

Json vode_previews(vault::Vault& vault, db::Db& db, std::vector<std::string> ids) {
    if (ids.size() > kPreviewIds) ids.resize(kPreviewIds);
    Json result = Json::object();
    std::vector<Pending> queue;
    {
        // The lock and the statement live only to the end of this block; the queue holds copies,
        // so the slow file work below does not block other users of the database.
        auto conn = db.lock();
        // A stored preview joins only when its `at` equals the chat's updated_at. A chat updated
        // at 200 with a preview from 100 therefore reads as NULL, the same as having none.
        auto stmt = conn->cached(
            "SELECT c.updated_at, c.blob_path, p.preview FROM chats c LEFT JOIN vode_preview p ON p.vode_id = c.id AND "
            "p.at = c.updated_at WHERE c.id=?1");
        for (const std::string& id : ids) {
            try {
                // The statement may still stand on the last id's row, and SQLite refuses new
                // bindings until it is reset.
                stmt->reset();
                if (!stmt->bind_all(id).step()) continue;
                const std::int64_t at = stmt->get_int64(0);
                auto preview = stmt->get_text_opt(2);
                if (!preview) {
                    queue.push_back({id, stmt->get_text(1), at, std::nullopt});
                } else if (preview->empty()) {
                    continue;  // nothing to preview at this version; the file stays closed
                } else if (auto cached = vode_preview_read(*preview)) {
                    result[id] = *cached;
                } else {
                    // Text is stored but does not read as a preview. It goes along as `previous`
                    // so that the later write can tell whether the row is still the same.
                    queue.push_back({id, stmt->get_text(1), at, std::move(preview)});
                }
            } catch (const std::exception&) {
                // This id is left out.
            }
        }
    }

    std::vector<WorkedOut> done;
    for (Pending& p : queue) {
        auto text = vault::blob_read_open(vault, p.blob_path);
        // Nothing is stored for this chat, so a later call tries the file again.
        if (!text) continue;
        const Json doc = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
        std::optional<VodePreview> preview;
        // Text that is not strict JSON leaves `preview` unset and is stored like a chat with
        // nothing to show.
        if (!doc.is_discarded()) preview = vode_preview_build(doc);
        done.push_back({std::move(p.id), p.at, std::move(p.previous), std::move(preview)});
    }

    if (!done.empty()) {
        try {
            auto conn = db.lock();
            try {
                conn->exec("BEGIN");
                for (const WorkedOut& w : done) {
                    try {
                        // The outer optional is always set here, which selects the conditional
                        // write in vode_preview_put: a preview stored by someone else for the same
                        // version since the lookup is kept.
                        vode_preview_put(*conn, w.id, w.at, w.preview, std::optional<std::optional<std::string>>(w.previous));
                    } catch (const std::exception&) {
                        // A preview not stored is worked out again next time.
                    }
                }
                conn->exec("COMMIT");
            } catch (const std::exception&) {
                // Only the preview cache is lost.
            }
            conn->rollback_quietly();  // only when the commit did not end the transaction
        } catch (const std::exception&) {
            // The database was closed meanwhile: nothing is cached this time.
        }
    }

    // This runs even when storing failed, so the caller gets the fresh previews either way.
    for (const WorkedOut& w : done)
        if (w.preview) result[w.id] = *w.preview;
    return result;
}

std::vector<VodeHit> vode_search(db::Db& db, std::string query, std::optional<std::uint64_t> limit) {
    // The ESCAPE character in the SQL below has to be the one like_escape puts before wildcards.
    const std::string pattern = "%" + like_escape(query) + "%";
    auto conn = db.lock();
    // The inner join brings in the card's names and also drops chats whose card is gone.
    auto stmt = conn->cached(
        "SELECT ch.id, ch.card_id, cards.name, ch.title, ch.msg_count, ch.updated_at, cards.char_name, ch.art FROM chats "
        "ch JOIN cards ON cards.id = ch.card_id WHERE ch.title LIKE ?1 ESCAPE '\\' ORDER BY ch.updated_at DESC LIMIT ?2");
    stmt->bind_all(pattern, sql_limit(limit.value_or(kSearchLimit)));
    std::vector<VodeHit> out;
    while (stmt->step()) {
        VodeHit h;
        h.id = stmt->get_text(0);
        h.card_id = stmt->get_text(1);
        h.card_name = stmt->get_text(2);
        h.title = stmt->get_text(3);
        h.msg_count = stmt->get_int64(4);
        h.updated_at = stmt->get_int64(5);
        h.card_char_name = stmt->get_text_opt(6);
        // Empty text becomes nothing, so that to_json leaves the key out; the same goes for art
        // below.
        if (h.card_char_name && h.card_char_name->empty()) h.card_char_name.reset();
        h.art = stmt->get_text_opt(7);
        if (h.art && h.art->empty()) h.art.reset();
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace ovik::storage
