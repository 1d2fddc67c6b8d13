/*
 * Turns one row of a chat list statement into a VodeMeta by column position. SQLite can convert a
 * value to whatever type is asked for, so the required columns are checked for their storage type
 * before they are read. A mismatch throws a DbError that carries SQLITE_MISMATCH and names the
 * column.
 */
#include "storage/vode_meta.hpp"

#include <sqlite3.h>

#include "db/db_error.hpp"
#include "db/statement.hpp"

namespace ovik::storage {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

[[noreturn]] void wrong_type(const db::Statement& row, int i) {
    throw db::DbError("Invalid column type " + std::string(type_name(row.column_type(i))) + " at index: " +
                          std::to_string(i) + ", name: " + row.column_name(i),
                      SQLITE_MISMATCH);
}

std::string required_text(const db::Statement& row, int i) {
    if (row.column_type(i) != SQLITE_TEXT) wrong_type(row, i);
    return row.get_text(i);
}

std::int64_t required_int(const db::Statement& row, int i) {
    if (row.column_type(i) != SQLITE_INTEGER) wrong_type(row, i);
    return row.get_int64(i);
}

// Empty text counts as absent, which keeps the "never empty" promise of temp_persona.
std::optional<std::string> non_empty_text(const db::Statement& row, int i) {
    auto t = row.get_text_opt(i);
    if (t && t->empty()) return std::nullopt;
    return t;
}

}  // namespace

VodeMeta vode_meta_from_row(const db::Statement& row) {
    VodeMeta m;
    m.id = required_text(row, 0);
    m.card_id = required_text(row, 1);
    m.title = required_text(row, 2);
    m.msg_count = required_int(row, 3);
    m.updated_at = required_int(row, 4);
    m.note = row.get_text_opt(5);
    m.temp_persona = non_empty_text(row, 6);
    m.art = non_empty_text(row, 7);
    // NULL, another type, 0 or 1 leaves group_size unset; unlike msg_count, this column never
    // raises the type error.
    if (row.column_type(8) == SQLITE_INTEGER && row.get_int64(8) >= 2) m.group_size = row.get_int64(8);
    return m;
}

}  // namespace ovik::storage
