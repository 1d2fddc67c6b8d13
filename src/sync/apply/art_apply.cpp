/*
 * Reconciles an arrived picture record with the picture stored here for the same card. The
 * record's type and hash are checked first, then the local file is read and hashed, which leads to
 * one of three outcomes: no picture here, the same picture, or a different one to replace. Column
 * changes, the trash copy and the ledger row go through one transaction, and a replaced file is
 * removed only after that commit.
 */
#include "sync/apply/art_apply.hpp"

#include <optional>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "library/restore_journal.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/peer_delete.hpp"
#include "sync/apply/sync_tables.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

// An empty string counts as missing, so a record with a blank type or hash is refused as damaged.
std::optional<std::string> text_member(const json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// `found` tells a missing card from a card whose image column is null, since both return nullopt.
std::optional<std::string> card_image_read(db::Db& db, const std::string& card_id, bool& found) {
    auto conn = db.lock();
    auto st = conn->cached("SELECT image FROM cards WHERE id=?1");
    st->bind_all(card_id);
    found = st->step();
    return found ? st->get_text_opt(0) : std::nullopt;
}

// `write` and the entry's ledger row, in one transaction.
void art_land(const ApplyCtx& ctx, const Incoming& w, BatchLedger* ledger, const InCommit& write) {
    {
        auto conn = ctx.db.lock();
        db::Transaction tx(*conn);
        write(*conn);
        if (ledger) ledger->record(*conn, {w.entry});
        tx.commit();
    }
    // Noted only once the commit has returned: a throw inside the transaction leaves `recorded`
    // without the entry.
    if (ledger) ledger->recorded.emplace(w.entry.kind, w.entry.id, w.entry.hash);
}

}  // namespace

bool art_apply(const ApplyCtx& ctx, const Incoming& w, std::vector<std::string>& skipped, BatchLedger* ledger) {
    const auto& id = w.entry.id;
    const auto mime = text_member(w.body, "mime");
    const auto hash = text_member(w.body, "hash");
    if (!mime || !hash) {
        skipped.push_back(fmt::format("art {}: damaged on the way", id));
        return false;
    }
    try {
        bool found = false;
        const auto column = card_image_read(ctx.db, id, found);
        if (!found) {
            skipped.push_back(fmt::format("art {}: its character is not here", id));
            return false;
        }
        const auto path = art_path(ctx, id);
        const auto bytes = art_read(ctx, path);
        if (!bytes) {
            if (ctx.pics) ctx.pics->remember(ctx.db, id);
            return true;
        }
        const json here = art_body(id, *mime, *bytes);
        if (here.value("hash", std::string()) == *hash) {
            // A null column also differs from the arrived type, so it is filled in here.
            if (column != mime)
                art_land(ctx, w, ledger, [&](db::Connection& conn) { card_image_column_set_on(conn, id, mime); });
            return true;
        }
        // Built while the file still exists; without a column value the trash copy takes the
        // arrived type.
        const json trashed = art_trash_body(ctx, id, column.value_or(*mime), *bytes);
        art_land(ctx, w, ledger, [&](db::Connection& conn) {
            trash_insert_on(conn, "art", id, kWhyArtReplaced, w.entry.device, trashed);
            if (column) card_image_column_set_on(conn, id, std::nullopt);
            library::restore_removal_owe(conn, path, id);
        });
        {
            auto conn = ctx.db.lock();
            library::restore_removal_do(*conn, path, id);
        }
        if (ctx.pics) ctx.pics->remember(ctx.db, id);
        return true;
    } catch (const std::exception& e) {
        skipped.push_back(fmt::format("art {}: {}", id, e.what()));
        return false;
    }
}

}  // namespace ovik::sync
