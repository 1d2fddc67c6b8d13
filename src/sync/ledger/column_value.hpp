#pragma once
// A column of a statement's current row read with one call into SQLite for its type, text and
// length instead of one call each. The caller holds the Db lock and the connection has no
// mutex of its own, so the value is read as the statement's own column reads read it.
#include <cstddef>
#include <string_view>

#include <sqlite3.h>

#include "db/statement.hpp"

namespace ovik::sync {

inline sqlite3_value* column_value(const db::Statement& st, int i) { return sqlite3_column_value(st.handle(), i); }

// The value's text, valid until the statement moves on.
inline std::string_view value_text(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

}  // namespace ovik::sync
