#pragma once
// The ledger table `sync_items` and its merge bases `sync_heads`: reading a row, writing one,
// recording heads with their pruning, and looking a head up. Everything here runs on a
// connection the caller holds (Db locked) and starts no transaction, except the two reads on
// Db, which lock for their one query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/text_buffer.hpp"

namespace ovik::sync {

// Every ledger read selects exactly these columns, followed by its own filter.
inline constexpr std::string_view kLedgerSelect =
    "SELECT kind, id, ver, hash, parent_hash, history, deleted, at, device, event, stamp FROM sync_items";

// How many merge bases each item keeps (two more than the history, so a base named by the
// oldest history entry of either side is still there).
inline constexpr int kHeadsKept = 34;

// The current row of a statement selecting kLedgerSelect's columns. A column of another type
// is a failure of the whole read (ovik::Error).
LedgerRow ledger_row_read(const db::Statement& st);

// Ledger rows as a scan compares them: their texts in one buffer, so an unchanged item costs
// no allocation, and a row made an Entry only where one is needed.
class LedgerRowSet {
public:
    // Appends every remaining row of a statement selecting kLedgerSelect's columns, each
    // checked as ledger_row_read checks it.
    void collect(db::Statement& st);

    std::size_t size() const { return rows_.size(); }
    std::string_view kind(std::size_t i) const { return text_.view(rows_[i].texts[kKind]); }
    std::string_view id(std::size_t i) const { return text_.view(rows_[i].texts[kId]); }
    std::string_view hash(std::size_t i) const { return text_.view(rows_[i].texts[kHash]); }
    bool deleted(std::size_t i) const { return rows_[i].deleted; }
    std::optional<std::string_view> stamp(std::size_t i) const { return text_.opt_view(rows_[i].texts[kStamp]); }
    // The row's entry, as ledger_row_read reads it, written over `e`.
    void entry_to(std::size_t i, Entry& e) const;
    Entry entry(std::size_t i) const {
        Entry e;
        entry_to(i, e);
        return e;
    }

private:
    enum Text { kKind, kId, kHash, kParent, kHistory, kDevice, kEvent, kStamp, kTexts };
    struct Row {
        TextBuffer::Span texts[kTexts];
        std::int64_t ver = 0;
        std::int64_t at = 0;
        bool deleted = false;
    };
    TextBuffer text_;
    std::vector<Row> rows_;
};

// Insert or replace the whole row, stamp included.
void ledger_upsert(db::Connection& conn, const Entry& e, const std::optional<std::string>& stamp);

struct HeadRecord {
    std::string kind;
    std::string id;
    std::string hash;
    nlohmann::json head;
};

// Each head in order: inserted unless (kind, id, hash) has one (which keeps its text and its
// place), then the item's heads beyond the kHeadsKept newest removed.
void heads_record(db::Connection& conn, const std::vector<HeadRecord>& heads);

// The stored head text of that exact version, or none. Locks Db for the one query.
std::optional<std::string> head_text_read(db::Db& db, std::string_view kind, std::string_view id, std::string_view hash);
// The merge base of that version: none for a missing row, a failing read or text that is not
// JSON, so the merge goes on without a base.
std::optional<nlohmann::json> merge_base_read(db::Db& db, std::string_view kind, std::string_view id,
                                              std::string_view hash);

}  // namespace ovik::sync
