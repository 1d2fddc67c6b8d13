/*
 * Lists, empties and restores from the sync trash. Putting an item back runs through the same
 * apply_bodies path as incoming items and then records the result in the ledger as this device's
 * change. What the library holds at that moment is trashed first, and the restored trash row is
 * deleted only after the item is back, so a failure on the way leaves that row in place.
 */
#include "sync/apply/trash.hpp"

#include <filesystem>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "library/ext_storage.hpp"
#include "media/image_store.hpp"
#include "storage/settings_store.hpp"
#include "sync/apply/apply_bodies.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/apply/peer_delete.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "vault/crypto.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

// For the listing only, where an unreadable body becomes null and the label falls back to the id.
// sync_trash_put_back parses the text itself, because there it must tell damage from a stored
// null.
json stored_body(const std::string& text) {
    auto v = core::json_read_strict_or_discarded(text);
    return v.is_discarded() ? json(nullptr) : v;
}

// A trashed picture goes back to its file; the art body is rebuilt from its bytes.
json art_put_back(const ApplyCtx& ctx, std::string_view id, const json& body) {
    std::optional<core::Bytes> bytes;
    if (body.is_object())
        if (auto b = body.find("b64"); b != body.end() && b->is_string()) bytes = core::base64_decode(b->get<std::string>());
    // Thrown before the file is touched, so a damaged entry leaves the present picture as it is.
    // Past this point the body is known to be an object.
    if (!bytes) throw Error("That trashed picture is damaged.");
    std::string mime = "image/png";
    if (auto m = body.find("mime"); m != body.end() && m->is_string()) mime = m->get<std::string>();
    const auto path = art_path(ctx, id);
    const auto folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder);
    // Only the exact text "false" writes the picture unencrypted; a missing setting or another
    // value seals it with the vault key.
    const bool plain = storage::settings_read(ctx.db, ctx.vault, "images_encrypted") == std::optional<std::string>("false");
    core::write_atomic(path, plain ? *bytes : vault::seal_with_vault_key(ctx.vault, *bytes), 0600);
    // Thumbnails made from the earlier picture would otherwise go on being shown for the new one.
    media::image_thumbs_remove(folder.string(), id);
    return art_body(id, mime, *bytes);
}

}  // namespace

nlohmann::ordered_json sync_trash_list(db::Db& db) {
    auto out = nlohmann::ordered_json::array();
    auto conn = db.lock();
    for (auto st = conn->prepare("SELECT n, kind, id, at, why, body FROM sync_trash ORDER BY n DESC"); st.step();) {
        const auto kind = st.get_text(1), id = st.get_text(2);
        out.push_back({{"n", st.get_int64(0)},
                       {"kind", kind},
                       {"id", id},
                       {"at", st.get_int64(3)},
                       {"why", st.get_text(4)},
                       {"label", item_label(kind, id, stored_body(st.get_text(5)))}});
    }
    return out;
}

std::int64_t sync_trash_clear(db::Db& db) {
    auto conn = db.lock();
    // Collected before the delete, since the trash rows are what names them, for example "card:7".
    // Chats and cards that are in the library again are left out and keep their extension storage.
    std::vector<std::string> scopes;
    for (auto st = conn->prepare("SELECT DISTINCT kind || ':' || id FROM sync_trash WHERE (kind='vode' AND id NOT IN "
                                 "(SELECT id FROM chats)) OR (kind='card' AND id NOT IN (SELECT id FROM cards))");
         st.step();)
        scopes.push_back(st.get_text(0));
    conn->exec("DELETE FROM sync_trash");
    // Taken before the extension storage calls, whose own statements could change the count.
    const auto removed = conn->changes();
    if (!scopes.empty()) {
        library::ext_tables_ensure(*conn);
        library::ext_storage_scope_delete(*conn, scopes);
    }
    return removed;
}

// The body must be in its trash form, which for art carries the picture in b64. Throws with the
// first skipped message when apply_bodies could not write the item.
Changed item_put_back(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id,
                      json body) {
    // Goes first, because the hash below must cover the rebuilt art body and not the trash form
    // with its b64 text.
    if (kind == "art") body = art_put_back(ctx, id, body);
    Incoming in;
    in.entry.kind = std::string(kind);
    in.entry.id = std::string(id);
    // Has to be computed before the body is moved into the incoming item.
    in.entry.hash = sync_item_body_key(kind, body);
    in.entry.device = device;
    in.body = std::move(body);
    std::vector<std::string> skipped;
    // The braces copy the item, so in.body is still whole for ledger_restore_rows below.
    apply_bodies(ctx, {in}, skipped);
    if (!skipped.empty()) throw Error(skipped.front());
    const auto row = ledger_row_of(ctx.db, kind, id);
    // An item the ledger holds as deleted is brought back through ledger_restore_rows; for others
    // the usual walk finds what changed.
    if (row && row->deleted) {
        ledger_restore_rows(ctx, device, kind, id, in.body);
        return {{std::string(kind), std::string(id)}};
    }
    return ledger_walk(ctx, device, kind, id);
}

Changed sync_trash_put_back(const ApplyCtx& ctx, library::BackupJob& job, std::int64_t n) {
    const auto claim = job.take();
    // Held to the end, so the check for a current version, its copy to the trash and the overwrite
    // are not split by others using this lock.
    auto hold = ctx.lock.exclusive();
    std::string kind, id, text;
    {
        auto conn = ctx.db.lock();
        auto st = conn->prepare("SELECT kind, id, body FROM sync_trash WHERE n=?1");
        st.bind_all(n);
        if (!st.step()) throw Error("That item is not in the trash.");
        kind = st.get_text(0), id = st.get_text(1), text = st.get_text(2);
    }
    auto parsed = core::json_read_strict_or_discarded(text);
    if (parsed.is_discarded()) throw Error("That trashed item is damaged.");
    // Must come before item_put_back, which overwrites the current content. For art,
    // trash_body_for reads the picture file itself, and that file is about to be replaced.
    if (auto current = item_body_load(ctx, kind, id))
        trash_insert(ctx.db, kind, id, kWhyReplacedByRestore, ctx.device, trash_body_for(ctx, kind, id, current->body));
    auto changed = item_put_back(ctx, ctx.device, kind, id, std::move(parsed));
    {
        auto conn = ctx.db.lock();
        conn->prepare("DELETE FROM sync_trash WHERE n=?1").bind_all(n).run();
    }
    // The version put back was made after every one that stood.
    conflicts_follow_saves(ctx.db);
    return changed;
}

}  // namespace ovik::sync
