/*
 * Reads ledger rows from a statement, one at a time into a LedgerRow or all together into a
 * LedgerRowSet, and writes rows and head texts back. Both read paths take columns by position in
 * kLedgerSelect's order and report a bad one through the same fault function. A history is one
 * text in the table: ledger_history_text joins it for writing and ledger_history_split takes it
 * apart again on reading. Heads are stored beside the rows as merge bases, found by kind, id and
 * exact hash, and merge_base_read treats a base it cannot get as absent.
 */
#include "sync/ledger/ledger_table.hpp"

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "sync/ledger/column_value.hpp"

namespace ovik::sync {

namespace {

[[noreturn]] void ledger_column_fault(const db::Statement& st, int i) {
    throw Error("ledger column " + st.column_name(i) + " holds a value of the wrong type");
}

// SQLite would convert a number or a blob to text on request, so the stored type is checked before
// the value is fetched.
std::string ledger_text_col(const db::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT) ledger_column_fault(st, i);
    return st.get_text(i);
}

std::optional<std::string> ledger_opt_text_col(const db::Statement& st, int i) {
    if (st.is_null(i)) return std::nullopt;
    return ledger_text_col(st, i);
}

std::int64_t ledger_int_col(const db::Statement& st, int i) {
    if (st.column_type(i) != SQLITE_INTEGER) ledger_column_fault(st, i);
    return st.get_int64(i);
}

// Each character is copied as the byte range from start to i, so the original bytes are kept and
// the decoded value only decides what is white space. "ab  cd" gives "ab" and "cd": at the second
// space piece is empty and nothing is added.
std::vector<std::string> ledger_history_split(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // Hashes are ASCII: only other bytes need decoding.
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t cp = byte;
        if (byte < 0x80)
            ++i;
        else
            cp = core::next_code_point_lenient(text, i);
        if (core::is_unicode_space(cp)) {
            if (!piece.empty()) out.push_back(std::move(piece));
            // A moved-from string has no guaranteed content, so it is emptied before the next hash
            // is gathered.
            piece.clear();
        } else {
            piece.append(text.substr(start, i - start));
        }
    }
    // The last hash usually has no white space after it to push it out.
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

std::string ledger_history_text(const std::vector<std::string>& history) {
    std::string out;
    for (const auto& h : history) {
        if (!out.empty()) out.push_back(' ');
        out += h;
    }
    return out;
}

}  // namespace

LedgerRow ledger_row_read(const db::Statement& st) {
    LedgerRow row;
    auto& e = row.entry;
    e.kind = ledger_text_col(st, 0);
    e.id = ledger_text_col(st, 1);
    e.ver = ledger_int_col(st, 2);
    e.hash = ledger_text_col(st, 3);
    e.parent = ledger_opt_text_col(st, 4);
    // Split at any run of white space, so a hand-edited or foreign row reads the same hashes.
    e.history = ledger_history_split(ledger_text_col(st, 5));
    e.deleted = ledger_int_col(st, 6) != 0;
    e.at = ledger_int_col(st, 7);
    e.device = ledger_text_col(st, 8);
    e.event = ledger_opt_text_col(st, 9);
    row.stamp = ledger_opt_text_col(st, 10);
    return row;
}

void LedgerRowSet::collect(db::Statement& st) {
    const ColumnReader col(st, text_, ledger_column_fault);
    while (st.step()) {
        Row& row = rows_.emplace_back();
        // The columns in ledger_row_read's order, so the same bad column is the one named.
        row.texts[kKind] = col.text(0);
        row.texts[kId] = col.text(1);
        row.ver = col.num(2);
        row.texts[kHash] = col.text(3);
        row.texts[kParent] = col.opt_text(4);
        row.texts[kHistory] = col.text(5);
        row.deleted = col.num(6) != 0;
        row.at = col.num(7);
        row.texts[kDevice] = col.text(8);
        row.texts[kEvent] = col.opt_text(9);
        row.texts[kStamp] = col.opt_text(10);
    }
}

// The index is not checked and must be below size(). The stamp is not part of an Entry and is read
// through stamp().
void LedgerRowSet::entry_to(std::size_t i, Entry& e) const {
    const Row& row = rows_[i];
    auto opt = [&](Text t) -> std::optional<std::string> {
        if (!row.texts[t].present) return std::nullopt;
        return std::string(text_.view(row.texts[t]));
    };
    e.kind = text_.view(row.texts[kKind]);
    e.id = text_.view(row.texts[kId]);
    e.ver = row.ver;
    e.hash = text_.view(row.texts[kHash]);
    e.parent = opt(kParent);
    e.history = ledger_history_split(text_.view(row.texts[kHistory]));
    e.deleted = row.deleted;
    e.at = row.at;
    e.device = text_.view(row.texts[kDevice]);
    e.event = opt(kEvent);
}

// A stamp of none is written as NULL; it does not keep the stamp the row had before.
void ledger_upsert(db::Connection& conn, const Entry& e, const std::optional<std::string>& stamp) {
    conn.cached("INSERT OR REPLACE INTO sync_items (kind, id, ver, hash, parent_hash, history, deleted, at, device, "
                "event, stamp) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)")
        ->bind_all(e.kind, e.id, e.ver, e.hash, e.parent, ledger_history_text(e.history), e.deleted, e.at, e.device,
                   e.event, stamp)
        .run();
}

void heads_record(db::Connection& conn, const std::vector<HeadRecord>& heads) {
    for (const auto& h : heads) {
        // With the replace handler, invalid UTF-8 in a head becomes U+FFFD; the default handler
        // would throw and stop the recording.
        const auto text = h.head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        conn.cached("INSERT OR IGNORE INTO sync_heads (kind, id, hash, head) VALUES (?1,?2,?3,?4)")
            ->bind_all(h.kind, h.id, h.hash, text)
            .run();
        // This runs even when the insert was ignored. The rowid stands for age: with 34 heads
        // kept, a 35th for the same item pushes out the one with the lowest rowid.
        conn.cached("DELETE FROM sync_heads WHERE kind=?1 AND id=?2 AND rowid NOT IN (SELECT rowid FROM sync_heads "
                    "WHERE kind=?1 AND id=?2 ORDER BY rowid DESC LIMIT ?3)")
            ->bind_all(h.kind, h.id, kHeadsKept)
            .run();
    }
}

std::optional<std::string> head_text_read(db::Db& db, std::string_view kind, std::string_view id, std::string_view hash) {
    auto conn = db.lock();
    // Declared after conn, so the statement is released before the lock is.
    auto st = conn->cached("SELECT head FROM sync_heads WHERE kind=?1 AND id=?2 AND hash=?3");
    st->bind_all(kind, id, hash);
    if (!st->step()) return std::nullopt;
    return st->get_text_opt(0);
}

std::optional<nlohmann::json> merge_base_read(db::Db& db, std::string_view kind, std::string_view id,
                                              std::string_view hash) {
    std::optional<std::string> text;
    try {
        text = head_text_read(db, kind, id, hash);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    auto value = core::json_read_strict_or_discarded(*text);
    // Stored text that is the JSON value null is not discarded, so it comes back as a base holding
    // null, not as none.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace ovik::sync
