#include "sync/apply/peer_delete.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "sync/apply/sync_tables.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

const char* table_of(std::string_view kind) {
    if (kind == "card") return "cards";
    if (kind == "vode") return "chats";
    if (kind == "forge") return "forge_sessions";
    if (kind == "story") return "stories";
    if (kind == "lorebook") return "worldbooks";
    return nullptr;
}

// The row goes with foreign keys off (a card's chats keep their card id, as a local delete of
// the card alone would leave them), in one transaction with `with`; the blob path it named, if
// any. The switch is set outside the transaction, where it takes effect.
std::optional<std::string> table_row_delete(db::Db& db, const char* table, std::string_view id, std::string_view kind,
                                            const InCommit& with) {
    auto conn = db.lock();
    std::optional<std::string> path;
    {
        auto st = conn->prepare(fmt::format("SELECT blob_path FROM {} WHERE id=?1", table));
        st.bind_all(id);
        if (st.step()) path = st.get_text_opt(0);
    }
    conn->exec("PRAGMA foreign_keys = OFF;");
    try {
        db::Transaction tx(*conn);
        with(*conn);
        conn->prepare(fmt::format("DELETE FROM {} WHERE id=?1", table)).bind_all(id).run();
        if (kind == "vode") {
            conn->cached("DELETE FROM vec_chunks WHERE vode_id=?1")->bind_all(id).run();
            conn->cached("DELETE FROM vode_preview WHERE vode_id=?1")->bind_all(id).run();
        }
        tx.commit();
    } catch (...) {
        try {
            conn->exec("PRAGMA foreign_keys = ON;");
        } catch (const std::exception&) {
            // The delete's own failure is what the caller hears.
        }
        throw;
    }
    try {
        conn->exec("PRAGMA foreign_keys = ON;");
    } catch (const std::exception&) {
        // The delete went through; the connection's checks stay off until it is opened again.
    }
    return path;
}

// `sql` (bound to the id) and `with`, in one transaction.
void rows_delete(db::Db& db, const char* sql, std::string_view id, const InCommit& with) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    with(*conn);
    if (sql) conn->cached(sql)->bind_all(id).run();
    tx.commit();
}

void file_remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The card's image column is cleared with `with`, then the file goes: a stop in between leaves
// a picture file no item names, never an item gone without its row.
void art_remove(const ApplyCtx& ctx, std::string_view card_id, const InCommit& with) {
    {
        auto conn = ctx.db.lock();
        db::Transaction tx(*conn);
        with(*conn);
        card_image_column_set_on(*conn, card_id, std::nullopt);
        tx.commit();
    }
    const auto path = art_path(ctx, card_id);
    file_remove_quietly(path);
    media::image_thumbs_remove(std::filesystem::path(path).parent_path().string(), card_id);
}

}  // namespace

void card_image_column_set(db::Db& db, std::string_view card_id, const std::optional<std::string>& mime) {
    auto conn = db.lock();
    card_image_column_set_on(*conn, card_id, mime);
}

void card_image_column_set_on(db::Connection& conn, std::string_view card_id, const std::optional<std::string>& mime) {
    conn.cached("UPDATE cards SET image=?1, updated_at=?2 WHERE id=?3")
        ->bind_all(mime, static_cast<std::int64_t>(core::now_secs()), card_id)
        .run();
}

json art_trash_body(const ApplyCtx& ctx, std::string_view card_id, std::string_view mime, const core::Bytes& bytes) {
    json body = art_body(card_id, mime, bytes);
    body["b64"] = core::base64_encode(bytes);
    try {
        if (auto card = item_body_load(ctx, "card", card_id)) body["name"] = item_label("card", card_id, card->body);
    } catch (const std::exception&) {
        // The name is only a label: the entry goes without it.
    }
    return body;
}

json trash_body_for(const ApplyCtx& ctx, std::string_view kind, std::string_view id, const json& loaded) {
    if (kind != "art") return loaded;
    if (auto bytes = art_read(ctx, art_path(ctx, id))) {
        std::string mime;
        if (loaded.is_object()) {
            auto it = loaded.find("mime");
            if (it != loaded.end() && it->is_string()) mime = it->get<std::string>();
        }
        return art_trash_body(ctx, id, mime, *bytes);
    }
    return loaded;
}

bool delete_from_peer(const ApplyCtx& ctx, std::string_view kind, std::string_view id, std::string_view why,
                      const std::optional<std::string>& device, const InCommit& also) {
    const auto loaded = item_body_load(ctx, kind, id);
    if (!loaded) return false;
    const json trashed = trash_body_for(ctx, kind, id, loaded->body);
    // The trash row, the removal and `also` go in one transaction.
    const InCommit with = [&](db::Connection& conn) {
        trash_insert_on(conn, kind, id, why, device, trashed);
        if (also) also(conn);
    };
    if (kind == "entry" || kind == "direct") {
        if (auto spot = list_entry_locate(kind, id); spot && list_entries_put(ctx, *spot->row, {{spot->element, std::nullopt}}, with))
            return true;
        rows_delete(ctx.db, nullptr, id, with);
        return true;
    }
    if (kind == "art") {
        art_remove(ctx, id, with);
        return true;
    }
    if (const char* table = table_of(kind)) {
        if (auto path = table_row_delete(ctx.db, table, id, kind, with)) file_remove_quietly(*path);
        return true;
    }
    const char* sql = nullptr;
    if (kind == "folder") sql = "DELETE FROM folders WHERE id=?1";
    if (kind == "folder_item") sql = "DELETE FROM folder_items WHERE (kind || ':' || item_id) = ?1";
    // setting, device, resolution: the trash row alone.
    rows_delete(ctx.db, sql, id, with);
    return true;
}

Changed delete_and_record(const ApplyCtx& ctx, std::string_view kind, std::string_view id, std::string_view why,
                          const std::string& device) {
    delete_from_peer(ctx, kind, id, why, device);
    return ledger_touch(ctx, device, kind, id);
}

}  // namespace ovik::sync
