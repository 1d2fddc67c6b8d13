/*
 * Reads and writes the ledger's rows together with what hangs on them: versions standing beside a
 * row, chat heads, change marks and the pending event. Each write that takes a Db locks it, opens
 * a transaction and commits last, so a throw midway leaves none of its rows behind; the steps that
 * take a connection leave lock and transaction to the caller. For a scan, one call gathers ledger
 * rows and local items into a ScopeRead and indexes the rows, and the scan then looks items up
 * there without going back to the database.
 */
#include "sync/ledger/ledger_store.hpp"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>

#include "sync/ledger/kinds.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

void ledger_commit(db::Db& db, const std::vector<std::pair<Entry, std::optional<std::string>>>& entries,
                   const std::vector<HeadRecord>& heads, bool clear_pending,
                   const std::vector<std::pair<std::string, std::string>>& made) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    for (const auto& [entry, stamp] : entries) ledger_upsert(*conn, entry, stamp);
    for (const auto& [kind, id] : made) standing_beside_write(*conn, kind, id, {});
    heads_record(*conn, heads);
    // Removed in the same transaction as the entries: if the commit fails, the event stays for the
    // next scan.
    if (clear_pending) conn->cached("DELETE FROM sync_state WHERE key='pending_event'")->run();
    tx.commit();
}

LedgerWrite ledger_write_of(Entry entry) {
    // Computed before the return moves `entry` away.
    std::string key = row_key(entry, {});
    return {std::move(entry), {}, std::move(key)};
}

void sync_apply_rows(db::Connection& conn, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made) {
    // Taken rows go first and made rows second, here and in the marks below, so an item in both
    // lists ends with its made row and no change mark.
    for (const auto* list : {&taken, &made})
        for (const auto& w : *list) {
            ledger_upsert(conn, w.entry, std::nullopt);
            standing_beside_write(conn, w.entry.kind, w.entry.id, w.beside);
        }
    for (const auto& w : taken)
        conn.cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")
            ->bind_all("chg\t" + w.entry.kind + "\t" + w.entry.id, "0 " + w.key)
            .run();
    for (const auto& w : made)
        conn.cached("DELETE FROM sync_state WHERE key=?1")->bind_all("chg\t" + w.entry.kind + "\t" + w.entry.id).run();
}

void sync_apply_commit(db::Db& db, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made,
                       const std::function<void(db::Connection&)>& also) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    sync_apply_rows(*conn, taken, made);
    // Runs on the same connection before the commit, so a throw from it undoes the ledger rows as
    // well.
    if (also) also(*conn);
    tx.commit();
}

Entry ledger_next_of(db::Connection& conn, const Entry& row, std::string hash, bool deleted, std::int64_t at,
                     std::string device, std::optional<std::string> event) {
    // Reading on `conn` also sees what the caller's open transaction has already written beside
    // the row.
    return version_next(row, entries_of(standing_beside_read(conn, row.kind, row.id)), std::move(hash), deleted, at,
                        std::move(device), std::move(event));
}

void ledger_put_made(db::Db& db, const std::vector<Entry>& entries) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    for (const auto& e : entries) {
        ledger_upsert(*conn, e, std::nullopt);
        standing_beside_write(*conn, e.kind, e.id, {});
    }
    tx.commit();
}

void ledger_put_made(db::Db& db, const Entry& entry, const nlohmann::json& body) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    ledger_upsert(*conn, entry, std::nullopt);
    standing_beside_write(*conn, entry.kind, entry.id, {});
    // Only a live chat version gives a head: a deletion records none here, whatever `body` holds.
    if (chat_like_kind(entry.kind) && !entry.deleted) heads_record(*conn, {{entry.kind, entry.id, entry.hash, without_messages(body)}});
    tx.commit();
}

std::optional<LedgerRow> sync_items_read(db::Db& db, std::string_view kind, std::string_view id) {
    auto conn = db.lock();
    auto st = conn->cached(std::string(kLedgerSelect) + " WHERE kind=?1 AND id=?2");
    st->bind_all(kind, id);
    if (!st->step()) return std::nullopt;
    return ledger_row_read(*st);
}

// The caller binds `st` and keeps the Db lock; reading goes from where the statement stands to its
// end, and no rows gives an empty list.
std::vector<LedgerRow> ledger_rows_collect(db::Statement& st) {
    std::vector<LedgerRow> rows;
    while (st.step()) rows.push_back(ledger_row_read(st));
    return rows;
}

std::vector<Entry> ledger_live_entries(db::Db& db, std::string_view kind) {
    auto conn = db.lock();
    auto st = conn->cached(std::string(kLedgerSelect) + " WHERE kind=?1 AND deleted=0");
    st->bind_all(kind);
    std::vector<Entry> out;
    for (auto& row : ledger_rows_collect(*st)) out.push_back(std::move(row.entry));
    return out;
}

std::vector<LocalItem> local_item_read(db::Db& db, std::string_view kind, const std::optional<std::string>& id) {
    auto conn = db.lock();
    return local_items_read(*conn, kind, id);
}

ScanScope ScanScope::all() { return {}; }
ScanScope ScanScope::of_kinds(std::vector<std::string> kinds) { return {ScopeForm::Kinds, std::move(kinds), {}, {}}; }
ScanScope ScanScope::one_item(std::string kind, std::string id) {
    return {ScopeForm::OneItem, {std::move(kind)}, std::move(id), {}};
}
ScanScope ScanScope::row(std::string kind, std::string key) { return {ScopeForm::Row, {std::move(kind)}, {}, std::move(key)}; }

std::vector<std::string> ScanScope::kind_list() const {
    // For All the `kinds` member stays empty, and the shared list stands in with its fixed order.
    if (form != ScopeForm::All) return kinds;
    return {kSyncKinds.begin(), kSyncKinds.end()};
}

// Needs index_rows to have run after the last row was added; before that there are no runs and
// nothing is found. The id's hash picks a start slot within a run, and the probe steps on,
// wrapping at the run's end, until it meets the id or a free slot.
std::optional<std::size_t> ScopeRead::find(std::string_view kind, std::string_view id) const {
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (const Run& run : runs) {
        // A run holds one kind, so its first row speaks for all of it.
        if (rows.kind(run.begin) != kind) continue;
        const std::size_t mask = run.slots_size - 1;
        for (std::size_t h = hash & mask;; h = (h + 1) & mask) {
            const std::uint32_t slot = slots_[run.slots_begin + h];
            // A free slot ends this run only: the search goes on, as a later run may hold the same
            // kind.
            if (slot == 0) break;
            if (rows.id(slot - 1) == id) return slot - 1;
        }
    }
    return std::nullopt;
}

void ScopeRead::index_rows() {
    runs.clear();
    // A run ends where the kind changes or the ids stop ascending. The test for no runs comes
    // first, so `i - 1` is never taken at row 0.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A kind named twice in the scope is read twice: its second reading is a run of its own.
        if (runs.empty() || rows.kind(runs.back().begin) != rows.kind(i) || rows.id(i - 1) >= rows.id(i))
            runs.push_back({i, i});
        runs.back().end = i + 1;
    }
    slots_.clear();
    // Three rows get bit_ceil(6) = 8 slots and mask 7. The size must be a power of two for the
    // mask to work as a remainder, and a slot must stay free or a search for an absent id would
    // never end.
    for (Run& run : runs) {
        // At most half full, so a probe ends soon.
        run.slots_size = std::bit_ceil(2 * (run.end - run.begin));
        run.slots_begin = slots_.size();
        slots_.resize(slots_.size() + run.slots_size, 0);
        const std::size_t mask = run.slots_size - 1;
        for (std::size_t i = run.begin; i < run.end; ++i) {
            std::size_t h = std::hash<std::string_view>{}(rows.id(i)) & mask;
            while (slots_[run.slots_begin + h] != 0) h = (h + 1) & mask;
            // Stored plus one, because 0 means free: row 0 is kept as 1.
            slots_[run.slots_begin + h] = static_cast<std::uint32_t>(i + 1);
        }
    }
}

ScopeRead ledger_read_scope(db::Db& db, const ScanScope& scope, const std::vector<std::string>& kinds) {
    ScopeRead out;
    auto conn = db.lock();
    if (scope.form == ScopeForm::OneItem) {
        auto st = conn->cached(std::string(kLedgerSelect) + " WHERE kind=?1 AND id=?2");
        st->bind_all(kinds.empty() ? std::string() : kinds.front(), scope.id);
        out.rows.collect(*st);
    } else {
        auto st = conn->cached(std::string(kLedgerSelect) + " WHERE kind=?1");
        for (const auto& kind : kinds) {
            // One statement serves all the kinds, and SQLite takes new bindings only after a
            // reset.
            st->reset();
            st->bind_all(kind);
            out.rows.collect(*st);
        }
    }
    out.index_rows();
    // Only OneItem narrows the local items; a Row scope reads its kind whole.
    const std::optional<std::string> filter =
        scope.form == ScopeForm::OneItem ? std::optional<std::string>(scope.id) : std::nullopt;
    for (const auto& kind : kinds) {
        // These kinds have ledger rows above but get no group here, since their items are not rows
        // of their own.
        if (settings_derived_kind(kind)) continue;
        KindItems& group = out.items.emplace_back();
        group.kind = kind;
        group.blobs = blob_rows_read(*conn, kind, filter);
        // No blob rows means the kind is not file-backed, so its items are read instead; a group
        // never has both filled here.
        if (!group.blobs) group.items = local_items_read(*conn, kind, filter);
    }
    out.pending = sync_state_get(*conn, "pending_event");
    out.beside = standing_beside_entries(*conn);
    // The table may be absent, and then nothing is owed.
    if (conn->table_exists("restore_writes")) {
        auto st = conn->cached("SELECT dest FROM main.restore_writes");
        while (st->step()) out.owed.push_back(std::filesystem::path(st->get_text(0)).lexically_normal().string());
    }
    return out;
}

const std::vector<Entry>& ScopeRead::beside_of(std::string_view kind, std::string_view id) const {
    // Gives the returned reference something lasting to name when the item has no versions beside
    // it.
    static const std::vector<Entry> none;
    if (beside.empty()) return none;
    const auto it = beside.find({std::string(kind), std::string(id)});
    return it == beside.end() ? none : it->second;
}

bool ScopeRead::owes(const std::string& path) const {
    if (owed.empty()) return false;
    // Normalized as the owed list was, so "/a/./b" matches "/a/b". This works on the text alone
    // and does not follow symbolic links.
    return std::find(owed.begin(), owed.end(), std::filesystem::path(path).lexically_normal().string()) != owed.end();
}

}  // namespace ovik::sync
