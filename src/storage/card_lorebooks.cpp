/*
 * Reads lorebook summaries and note previews out of sealed card documents. Both readers work in
 * two passes: the first collects blob paths from `cards` under the connection lock, the second
 * opens and parses the documents with the lock released, so slow file and decryption work does not
 * hold up other database users. A row or document that fails to read costs its own entry, not the
 * whole result.
 */
#include "storage/card_lorebooks.hpp"

#include <optional>

#include "core/json_member.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/storage_core.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_names.hpp"
#include "storage/cards_list.hpp"
#include "storage/json_text_read.hpp"
#include "storage/row_read.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

using core::json_member;

// Non-text and blank values give nothing, so card_note_previews can fall back to the next source
// with a plain test.
std::optional<std::string> trimmed_text(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    const auto t = core::trim_unicode_space(j.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::vector<CardLorebookMeta> cards_with_lorebooks(vault::Vault& vault, db::Db& db) {
    struct Row {
        std::string id, name, blob_path;
    };
    // Filled inside the inner block; its end releases the statement and the lock before a document
    // is opened.
    std::vector<Row> rows;
    {
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT id, name, blob_path FROM cards WHERE " + std::string(kNonGuestPredicate) +
                                 " ORDER BY name COLLATE NOCASE");
        while (stmt->step()) {
            try {
                rows.push_back({read_text(*stmt, 0), read_text(*stmt, 1), read_text(*stmt, 2)});
            } catch (const std::exception&) {
                // An unreadable row is left out.
            }
        }
    }
    std::vector<CardLorebookMeta> out;
    for (const auto& row : rows) {
        const auto doc = blob_json_load(vault, row.blob_path);
        if (!doc) continue;
        const Json& data = json_member(*doc, "data");
        // Three places are tried in turn: the world in `data`, the character_book in `data`, then
        // the top-level character_book. The first `entries` array wins, even an empty one, and the
        // book name comes from the same place. Both pointers refer into *doc, so they are valid
        // for this loop pass alone.
        const Json* entries = &json_member(json_member(data, "world"), "worldbook_entries");
        const Json* book = &json_member(json_member(data, "world"), "worldbook_name");
        if (!entries->is_array()) {
            entries = &json_member(json_member(data, "character_book"), "entries");
            book = &json_member(json_member(data, "character_book"), "name");
            if (!entries->is_array()) {
                entries = &json_member(json_member(*doc, "character_book"), "entries");
                book = &json_member(json_member(*doc, "character_book"), "name");
            }
        }
        // Keeps entry_count at 1 or more in the result.
        if (!entries->is_array() || entries->empty()) continue;
        // shown_name uses this plain name when the row's name holds "{{".
        const Json& plain = json_member(data, "name");
        out.push_back({row.id,
                       shown_name(row.name, plain.is_string() ? std::optional<std::string>(plain.get<std::string>()) : std::nullopt),
                       book->is_string() ? book->get<std::string>() : std::string(),
                       static_cast<std::int64_t>(entries->size())});
    }
    return out;
}

std::map<std::string, std::string> card_note_previews(vault::Vault& vault, db::Db& db, std::vector<std::string> ids) {
    constexpr std::size_t kMaxIds = 500;
    constexpr std::size_t kMaxChars = 1500;
    std::vector<std::pair<std::string, std::string>> found;
    {
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT blob_path FROM cards WHERE id=?1");
        // The limit counts ids asked for, not ids found: with 600 ids the last 100 are not looked
        // up, even if earlier ones had no row.
        for (std::size_t i = 0; i < ids.size() && i < kMaxIds; ++i) {
            try {
                // The one statement serves each id in turn; SQLite refuses a new binding on a
                // stepped statement until it is reset.
                stmt->reset();
                stmt->bind(1, ids[i]);
                if (stmt->step()) found.emplace_back(ids[i], read_text(*stmt, 0));
            } catch (const std::exception&) {
                // An unreadable row is left out.
            }
        }
    }
    std::map<std::string, std::string> out;
    for (const auto& [id, path] : found) {
        std::optional<Json> doc;
        // Reading, decrypting and parsing share one handler, so a failure in one of them skips
        // this card alone.
        try {
            const auto sealed = db::blob_missing_error(path);
            const auto plain = vault::open_with_vault_key(vault, sealed);
            doc = json_read(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
        } catch (const std::exception&) {
            continue;
        }
        const Json& data = json_member(*doc, "data");
        auto preview = trimmed_text(json_member(json_member(data, "metadata"), "notes"));
        if (!preview) preview = trimmed_text(json_member(data, "creator_notes"));
        // emplace keeps the first entry, so a repeated id changes nothing.
        if (preview) out.emplace(id, core::utf8_prefix(*preview, kMaxChars));  // json_read lets only valid UTF-8 in
    }
    return out;
}

}  // namespace ovik::storage
