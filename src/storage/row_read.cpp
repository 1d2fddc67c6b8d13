/*
 * Each reader asks for the column's storage class first and fetches the value only if it fits,
 * because SQLite's own getters would convert, turning the text "abc" into the integer 0. The
 * optional variants accept NULL as well and return nothing for it; an empty text is still a value.
 */
#include "storage/row_read.hpp"

#include <sqlite3.h>

#include "core/error.hpp"

namespace ovik::storage {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

// A NULL in column 2 named "title" gives "Invalid column type Null at index: 2, name: title".
[[noreturn]] void mismatch(const db::Statement& stmt, int i, int type) {
    throw Error(std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(i) +
                ", name: " + stmt.column_name(i));
}

}  // namespace

std::string read_text(const db::Statement& stmt, int i) {
    const int type = stmt.column_type(i);
    if (type != SQLITE_TEXT) mismatch(stmt, i, type);
    return stmt.get_text(i);
}

std::optional<std::string> read_text_opt(const db::Statement& stmt, int i) {
    const int type = stmt.column_type(i);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT) mismatch(stmt, i, type);
    return stmt.get_text(i);
}

// A Real is refused even when it is whole, so 3.0 doesn't pass as 3.
std::int64_t read_int(const db::Statement& stmt, int i) {
    const int type = stmt.column_type(i);
    if (type != SQLITE_INTEGER) mismatch(stmt, i, type);
    return stmt.get_int64(i);
}

std::optional<std::int64_t> read_int_opt(const db::Statement& stmt, int i) {
    const int type = stmt.column_type(i);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_INTEGER) mismatch(stmt, i, type);
    return stmt.get_int64(i);
}

}  // namespace ovik::storage
