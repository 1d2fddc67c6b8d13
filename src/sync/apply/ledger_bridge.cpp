/*
 * Joins the apply steps to the ledger, roster and restore record, adding the locks and bookkeeping
 * those calls need. Recordings of a single item take the vault's lock and then the scan lock
 * themselves, while the two scans run under a vault lock the caller already holds. Marks kept with
 * the lock say, for a kind, at which state of the database its changes were last known recorded,
 * and a batch reads them to choose between walking a whole kind and only its own items. What a
 * scan records goes first to the open conflicts, then to the recorder's observers.
 */
#include "sync/apply/ledger_bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <sqlite3.h>

#include "db/connection.hpp"
#include "library/restore_journal.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/member_records.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/local_items.hpp"
#include "sync/ledger/save_recorder.hpp"
#include "sync/ledger/settings_items.hpp"

namespace ovik::sync {

std::optional<Entry> ledger_row_of(db::Db& db, std::string_view kind, std::string_view id) {
    auto row = sync_items_read(db, kind, id);
    if (!row) return std::nullopt;
    return std::move(row->entry);
}

void heads_store(db::Db& db, const std::vector<HeadRecord>& heads) {
    auto conn = db.lock();
    heads_record(*conn, heads);
}

bool list_entries_put(const ApplyCtx& ctx, const ListRow& row, const std::vector<ListPatch>& patches,
                      const InCommit& also) {
    return list_row_patch(ctx.vault, ctx.db, row, patches, {}, also);
}

std::string art_path(const ApplyCtx& ctx, std::string_view card_id) { return picture_path(ctx.images.get(), card_id); }

std::optional<core::Bytes> art_read(const ApplyCtx& ctx, const std::string& path) { return picture_read(ctx.vault, path); }

nlohmann::json art_body(std::string_view card_id, std::string_view mime, const core::Bytes& bytes) {
    return picture_descriptor(card_id, mime, bytes);
}

bool device_body_reads(const nlohmann::json& body) { return member_read(body).has_value(); }

void roster_put(const ApplyCtx& ctx, const std::vector<nlohmann::json>& bodies, const InCommit& also) {
    std::vector<Member> members;
    // A body that does not read as a member is passed over and the rest still go in; with none
    // left, the empty list and `also` are still handed on.
    for (const auto& b : bodies)
        if (auto m = member_read(b)) members.push_back(std::move(*m));
    roster_upsert(ctx.vault, ctx.db, members, also);
}

}  // namespace ovik::sync

namespace ovik::sync {

std::optional<LoadedBody> item_body_load(const ApplyCtx& ctx, std::string_view kind, std::string_view id,
                                         const KnownDocs* known) {
    return sync_item_load_body(ctx.db, ctx.vault, kind, id, known);
}

void apply_commit(db::Db& db, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made, bool writes_done) {
    // The record is cleared through the commit's own connection, so it goes together with the
    // ledger rows: a commit that fails leaves it in place for writes_record_settle.
    if (writes_done)
        sync_apply_commit(db, taken, made, [](db::Connection& conn) { library::restore_writes_clear(conn); });
    else
        sync_apply_commit(db, taken, made);
}

void apply_rows_on(db::Connection& conn, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made) {
    sync_apply_rows(conn, taken, made);
}

void writes_record_drop(db::Db& db) {
    library::restore_writes_clear(*db.lock());
}

void writes_record_settle(db::Db& db) noexcept {
    // An exception leaving a noexcept function would end the process, so one from db.lock() is
    // caught here as well.
    try {
        library::restore_writes_settle(*db.lock());  // logs its own failure
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[sync] the files of a batch could not be written again: %s\n", e.what());
    }
}

Changed ledger_touch(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id) {
    // Vault lock first, scan lock second, the order ledger_scan_held also gives, its caller
    // holding the first already; the reverse order here could deadlock against it.
    auto hold = ctx.lock.exclusive();
    std::lock_guard scans(ctx.lock.scans());
    auto changed = ledger_touch_item(ctx.db, ctx.vault, device, kind, id);
    // Runs with both locks still held, and only when a version was recorded, since otherwise no
    // conflict was left behind.
    if (!changed.empty()) conflicts_follow_saves(ctx.db);
    return changed;
}

Changed ledger_walk(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id) {
    auto hold = ctx.lock.exclusive();
    std::lock_guard scans(ctx.lock.scans());
    return ledger_scan_item(ctx.db, ctx.vault, device, kind, id);
}

Changed ledger_remake(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id) {
    auto hold = ctx.lock.exclusive();
    std::lock_guard scans(ctx.lock.scans());
    return ledger_remake_item(ctx.db, device, kind, id);
}

void ledger_restore_rows(const ApplyCtx& ctx, const std::string& device, std::string_view kind, std::string_view id,
                         const nlohmann::json& body) {
    auto hold = ctx.lock.exclusive();
    std::lock_guard scans(ctx.lock.scans());
    sync_ledger_restore_rows(ctx.db, device, kind, id, body);
}

Changed settings_reconcile(const ApplyCtx& ctx, const std::string& device, const std::string& key) {
    auto hold = ctx.lock.exclusive();
    std::lock_guard scans(ctx.lock.scans());
    return settings_items_reconcile(ctx.db, ctx.vault, device, key);
}

namespace {

VaultSyncLock::RecordedMark db_mark(db::Db& db) {
    auto conn = db.lock();
    // SQLite counts the rows changed through this connection since it was opened. The pointer is
    // kept for comparison only: a reopened database counts from zero again and could reach an old
    // number by chance.
    return {&*conn, sqlite3_total_changes64(conn->handle())};
}

void marks_set(const ApplyCtx& ctx, const std::vector<std::string>& kinds, const VaultSyncLock::RecordedMark& mark) {
    auto& marks = ctx.lock.recorded_marks();
    for (const auto& kind : kinds) marks.insert_or_assign(kind, mark);
}

// A save that finished but was not recorded yet is recorded here, so its own guard finds
// nothing to hand on: the recorder's observers (live pushes, the next note) hear it now.
void scan_notify(const ApplyCtx& ctx, const std::vector<ItemKey>& changed) {
    if (changed.empty()) return;
    // A version made here leaves the open conflicts it was made after.
    conflicts_follow_saves(ctx.db);
    // With no save hook, or one of another type, the cast gives null and nobody is told. Observers
    // hear of the change after the conflict rows have followed it.
    if (auto recorder = std::dynamic_pointer_cast<LedgerRecorder>(ctx.db.save_hook())) recorder->notify(ctx.db, changed);
}

}  // namespace

void ledger_scan_held(const ApplyCtx& ctx, const std::vector<std::string>& kinds) {
    std::vector<ItemKey> changed;
    {
        std::lock_guard scans(ctx.lock.scans());
        changed = ledger_scan_kinds(ctx.db, ctx.vault, ctx.device, kinds);
    }
    // Taken after the scan because the scan's own rows count too: if it moves the count from 100
    // to 103, a mark of 100 would make the next batch walk these kinds again for nothing.
    marks_set(ctx, kinds, db_mark(ctx.db));
    scan_notify(ctx, changed);
}

void ledger_scan_batch(const ApplyCtx& ctx, const std::vector<std::string>& kinds, const std::vector<ItemKey>& items) {
    const auto now = db_mark(ctx.db);
    const auto& marks = ctx.lock.recorded_marks();
    std::vector<std::string> moved;
    for (const auto& kind : kinds) {
        const auto at = marks.find(kind);
        // The count belongs to the connection, not to a kind: with marks at 120 and the count now
        // 121, one write of whatever kind makes every kind marked at 120 count as moved. A kind
        // without a mark is walked whole.
        if (at == marks.end() || !(at->second == now)) moved.push_back(kind);
    }
    std::vector<ItemKey> changed;
    {
        std::lock_guard scans(ctx.lock.scans());
        if (!moved.empty()) changed = ledger_scan_kinds(ctx.db, ctx.vault, ctx.device, moved);
        for (const auto& [kind, id] : items) {
            // The walk of the whole kind has covered this item already.
            if (std::find(moved.begin(), moved.end(), kind) != moved.end()) continue;
            auto one = ledger_scan_item(ctx.db, ctx.vault, ctx.device, kind, id);
            changed.insert(changed.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
        }
    }
    // Kinds scanned by item keep their old mark, so rows written meanwhile make the next batch
    // walk them whole unless ledger_mark_recorded renews the mark first.
    if (!moved.empty()) marks_set(ctx, moved, db_mark(ctx.db));
    scan_notify(ctx, changed);
}

void ledger_mark_recorded(const ApplyCtx& ctx, const std::vector<std::string>& kinds, bool were_recorded) {
    auto& marks = ctx.lock.recorded_marks();
    if (!were_recorded) {
        // Without a mark the next ledger_scan_batch walks the whole kind, which costs time but
        // misses no change.
        for (const auto& kind : kinds) marks.erase(kind);
        return;
    }
    marks_set(ctx, kinds, db_mark(ctx.db));
}

}  // namespace ovik::sync
