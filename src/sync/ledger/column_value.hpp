#pragma once
// A column of a statement's current row read with one call into SQLite for its type, text and
// length instead of one call each. The caller holds the Db lock and the connection has no
// mutex of its own, so the value is read as the statement's own column reads read it.
#include <cstddef>
#include <string_view>

#include <sqlite3.h>

#include "db/statement.hpp"
#include "sync/ledger/text_buffer.hpp"

namespace ovik::sync {

inline sqlite3_value* column_value(const db::Statement& st, int i) { return sqlite3_column_value(st.handle(), i); }

// The value's text, valid until the statement moves on.
inline std::string_view value_text(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// The current row's columns read with their types checked, texts copied into a TextBuffer. A
// column of another type goes to `fault`, which throws a text naming it.
class ColumnReader {
public:
    using Fault = void (*)(const db::Statement&, int);
    ColumnReader(const db::Statement& st, TextBuffer& text, Fault fault) : st_(st), text_(text), fault_(fault) {}

    TextBuffer::Span text(int col) const { return text_.append(value_text(typed(col, SQLITE_TEXT))); }
    // Not present for NULL.
    TextBuffer::Span opt_text(int col) const {
        return sqlite3_value_type(column_value(st_, col)) == SQLITE_NULL ? TextBuffer::Span{} : text(col);
    }
    // Ended by a NUL, for a system call.
    TextBuffer::Span path(int col) const { return text_.append_terminated(value_text(typed(col, SQLITE_TEXT))); }
    std::int64_t num(int col) const { return sqlite3_value_int64(typed(col, SQLITE_INTEGER)); }

private:
    sqlite3_value* typed(int col, int type) const {
        sqlite3_value* v = column_value(st_, col);
        if (sqlite3_value_type(v) != type) fault_(st_, col);
        return v;
    }

    const db::Statement& st_;
    TextBuffer& text_;
    Fault fault_;
};

}  // namespace ovik::sync
