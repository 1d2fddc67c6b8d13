/*
 * Wraps a prepared statement from binding through stepping to reading columns, and finalizes it at
 * the end of its life. Result codes from binding and stepping go through one function that turns
 * failures into DbError. The statement handle is owned and moves with the object, while the
 * connection pointer is only borrowed. A reused statement has to be reset before it is bound
 * again.
 */
#include "db/statement.hpp"

#include <sqlite3.h>

#include "db/no_rows.hpp"

namespace ovik::db {

void throw_db_error(sqlite3* db, int rc) {
    // The connection's message belongs to this failure when its code matches; otherwise (a
    // call that records no message) the code's own text.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    // The low byte of an extended code is its primary code: 2067 (a UNIQUE violation) gives 19,
    // which matches an rc of 19, so the message is used and 2067 is kept as the code.
    if (db && (code & 0xff) == (rc & 0xff)) throw DbError(sqlite3_errmsg(db), code);
    throw DbError(sqlite3_errstr(rc), rc);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql)
    : db_(db), stmt_(stmt), sql_(std::move(sql)) {}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
    // Leaves the source without a handle, so its destructor does not finalize the statement a
    // second time.
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized first; overwriting the pointer would leak it.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        sql_ = std::move(other.sql_);
        other.stmt_ = nullptr;
    }
    return *this;
}

void Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before step(). The explicit size means the view needs no terminating zero.
    check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db_error(db_, rc);
}

// Looks at the first row only and stays on it, so that the column reads can be chained; further
// rows go unnoticed.
Statement& Statement::query_row() {
    if (!step()) throw NoRows();
    return *this;
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result repeats the failure of the last step, which step() has already thrown, so it is
    // not checked.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the old values; once cleared, a parameter that is not bound again reads
    // as NULL.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
bool Statement::is_null(int i) const { return column_type(i) == SQLITE_NULL; }

std::string Statement::column_name(int i) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return name ? name : "";
}

std::int64_t Statement::get_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::get_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // Asked after sqlite3_column_text, which may convert the value: the count is then that of the
    // UTF-8 text, embedded zeros included.
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::get_blob(int i) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

std::optional<std::int64_t> Statement::get_int64_opt(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_int64(i);
}

std::optional<std::string> Statement::get_text_opt(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_text(i);
}

std::optional<std::string> Statement::text_strict(int i) const {
    // A stored integer 5 gives nothing here, while get_text would return "5".
    if (column_type(i) != SQLITE_TEXT) return std::nullopt;
    return get_text(i);
}

}  // namespace ovik::db
