/*
 * Turns a card id into its document as JSON text. The index row supplies the blob's path and the
 * organisation fields; the blob is then opened with the vault key, parsed, merged with those
 * fields and written out again.
 */
#include "storage/cards_load.hpp"

#include <optional>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "db/no_rows.hpp"
#include "db/storage_core.hpp"
#include "storage/card_org.hpp"
#include "storage/json_text_read.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

struct OrgRow {
    std::string blob_path;
    std::optional<std::string> folder_id;
    bool favorite = false;
    std::optional<std::string> tags;
    std::optional<std::string> notes;
};

// Copies the columns into owned strings, so the row stays usable after the statement and the lock
// end with the try block.
OrgRow read_org_row(db::Db& db, const std::string& id) {
    try {
        auto conn = db.lock();
        auto stmt = conn->cached("SELECT blob_path, folder_id, favorite, tags, notes FROM cards WHERE id=?1");
        stmt->bind(1, id);
        if (!stmt->step()) throw db::NoRows();
        OrgRow row;
        row.blob_path = stmt->get_text(0);
        row.folder_id = stmt->get_text_opt(1);
        row.favorite = stmt->get_int64(2) != 0;
        row.tags = stmt->get_text_opt(3);
        row.notes = stmt->get_text_opt(4);
        return row;
    } catch (const db::NoRows& e) {
        // Puts the card's id into the bare no-rows failure; unrelated database errors pass through
        // unchanged.
        throw Error(db::not_found_error("card", id, e));
    }
}

}  // namespace

std::string card_load(vault::Vault& vault, db::Db& db, std::string id) {
    const OrgRow row = read_org_row(db, id);
    const auto sealed = db::blob_missing_error(row.blob_path);
    const core::Bytes plain = vault::open_with_vault_key(vault, sealed);
    // A view onto the bytes of `plain`, not a copy, so `plain` must outlive it.
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!core::valid_utf8(text)) throw Error("card blob is not valid UTF-8");
    nlohmann::json doc = json_read(text);
    card_org_merge(doc, row.folder_id, row.favorite, tags_split(row.tags), row.notes);
    return json_write(doc);
}

}  // namespace ovik::storage
