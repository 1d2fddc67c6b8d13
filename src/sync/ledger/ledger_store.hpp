#pragma once
// The ledger's database steps on Db: each locks for its whole run (one statement, or one
// transaction rolled back on any failure) and fails with "db not initialized" while no vault
// is open or with the database's text.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/local_items.hpp"
#include "sync/ledger/versions.hpp"

namespace ovik::sync {

// A scan's commit: each entry with its stamp in order, the heads, nothing left standing beside
// the items of `made` (each got a version made here from all that stood), and with
// `clear_pending` the `pending_event` row removed; one transaction.
void ledger_commit(db::Db& db, const std::vector<std::pair<Entry, std::optional<std::string>>>& entries,
                   const std::vector<HeadRecord>& heads, bool clear_pending,
                   const std::vector<std::pair<std::string, std::string>>& made = {});
// One item's row as the apply records it, with the versions standing beside it and the key of
// what it holds then (standing_key).
struct LedgerWrite {
    Entry entry;
    std::vector<Version> beside;
    std::string key;
};
// An entry recorded with nothing beside it.
LedgerWrite ledger_write_of(Entry entry);
// What the apply recorded: each row upserted unchanged with no stamp and the versions beside it
// stored; `taken` (what this device holds as its sender holds it) with its change mark
// "chg\t{kind}\t{id}" = "0 {key}" so the note writer never announces it, `made` (what its
// sender lacks: a merge, another version beside it) with its mark removed, so the note writer
// numbers and announces it as it does a local save. One transaction, which `also` joins last.
void sync_apply_commit(db::Db& db, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made = {},
                       const std::function<void(db::Connection&)>& also = {});
// The writes of sync_apply_commit on a connection the caller holds, in its transaction.
void sync_apply_rows(db::Connection& conn, const std::vector<LedgerWrite>& taken, const std::vector<LedgerWrite>& made);
// The next version made here of an item from all that stands of it: its row and the versions
// beside it (read on `conn`).
Entry ledger_next_of(db::Connection& conn, const Entry& row, std::string hash, bool deleted, std::int64_t at,
                     std::string device, std::optional<std::string> event = std::nullopt);
// Versions made here, with no stamp, in one transaction: nothing stands beside them any more.
void ledger_put_made(db::Db& db, const std::vector<Entry>& entries);
// One such version and, for `vode` and `direct`, the head of `body` without messages.
void ledger_put_made(db::Db& db, const Entry& entry, const nlohmann::json& body);

// The ledger row of (kind, id), or none.
std::optional<LedgerRow> sync_items_read(db::Db& db, std::string_view kind, std::string_view id);
// The entries of the live rows of one kind, without stamps.
std::vector<Entry> ledger_live_entries(db::Db& db, std::string_view kind);
// Every row of a bound ledger statement (kLedgerSelect's columns); one bad row fails the read.
std::vector<LedgerRow> ledger_rows_collect(db::Statement& st);

// The local items of one table-backed kind, under the Db lock.
std::vector<LocalItem> local_item_read(db::Db& db, std::string_view kind, const std::optional<std::string>& id);

enum class ScopeForm { All, Kinds, OneItem, Row };
struct ScanScope {
    ScopeForm form = ScopeForm::All;
    std::vector<std::string> kinds;  // Kinds: the list; OneItem and Row: their one kind
    std::string id;                  // OneItem: the item's id
    std::string key;                 // Row: the settings key
    static ScanScope all();
    static ScanScope of_kinds(std::vector<std::string> kinds);
    static ScanScope one_item(std::string kind, std::string id);
    static ScanScope row(std::string kind, std::string key);
    // The kinds to walk: the thirteen for All, else the scope's own.
    std::vector<std::string> kind_list() const;
};

// The local items of one kind: a file-backed kind's rows, or the items of any other kind.
struct KindItems {
    std::string kind;
    std::optional<BlobRows> blobs;
    std::vector<LocalItem> items;
};

struct ScopeRead {
    // The ledger rows of the scope: kind after kind in the scope's order, each kind's by id (the
    // table's key order), so every kind's rows are a run sorted as the scan's entries are.
    LedgerRowSet rows;
    std::vector<KindItems> items;  // table-backed kinds in kind order; a scan adds the others after
    std::optional<std::string> pending;
    // The files a committed synced batch still owes (`restore_writes`), as normal paths: until
    // the settling writes them, such a file holds older bytes than its row and ledger say.
    std::vector<std::string> owed;
    bool owes(const std::string& path) const;
    // The versions standing beside the rows of the items that have any.
    std::map<std::pair<std::string, std::string>, std::vector<Entry>> beside;
    const std::vector<Entry>& beside_of(std::string_view kind, std::string_view id) const;

    struct Run {
        std::size_t begin, end;  // rows of one kind, ids ascending
        std::size_t slots_begin = 0, slots_size = 0;  // the run's part of the index
    };
    // The rows of each kind, in the order they were read.
    std::vector<Run> runs;

    // The index of the row of (kind, id) in `rows`, if any.
    std::optional<std::size_t> find(std::string_view kind, std::string_view id) const;
    // Marks the kind runs and indexes their ids once `rows` is complete.
    void index_rows();

private:
    // Open addressing per run: a row's index plus one, 0 for a free slot.
    std::vector<std::uint32_t> slots_;
};
// In one hold of the Db lock: the ledger rows of the scope, the local items of its
// table-backed kinds, the pending event and the owed files. No writes.
ScopeRead ledger_read_scope(db::Db& db, const ScanScope& scope, const std::vector<std::string>& kinds);

}  // namespace ovik::sync
