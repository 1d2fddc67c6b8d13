/*
 * Owns one SQLite handle and lends prepared statements from a cache. cached() moves a statement
 * out, and the CachedStatement's destructor moves it back through give_back, so the Connection
 * must outlive the statements it lends. Transaction sits on top and leaves both commit and
 * rollback to the Connection.
 */
#include "db/connection.hpp"

#include <sqlite3.h>

#include "core/durable_step.hpp"
#include "db/sql_name.hpp"

namespace ovik::db {

CachedStatement::~CachedStatement() {
    // A moved-from CachedStatement has a null stmt_, so only the last holder gives the statement
    // back.
    if (stmt_) conn_->give_back(std::move(stmt_));
}

std::unique_ptr<Connection> Connection::open(const std::string& path, int flags) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when the open fails, and it carries the detailed
        // error. Text and code must be read before the close; without a handle only `rc` is left.
        std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        const int code = handle ? sqlite3_extended_errcode(handle) : rc;
        sqlite3_close_v2(handle);
        throw DbError(text, code);
    }
    auto conn = std::make_unique<Connection>(handle, path);
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, 5000);
    // SQLCipher writes every failed page decryption to stderr; a wrong key is an expected
    // answer here, reported through the error text instead.
    sqlite3_exec(handle, "PRAGMA cipher_log_level = NONE;", nullptr, nullptr, nullptr);
    // The hook is installed only when someone observes the steps. Its 0 lets the commit go on; any
    // other value would turn it into a rollback.
    if (core::durable_steps_observed())
        sqlite3_commit_hook(
            handle,
            [](void*) {
                core::durable_step("commit");
                return 0;
            },
            nullptr);
    return conn;
}

Connection::Connection(sqlite3* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

Connection::~Connection() {
    cache_.clear();  // finalise cached statements before the close
    if (handle_) sqlite3_close_v2(handle_);
}

void Connection::exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError(text, sqlite3_extended_errcode(handle_));
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // No tail pointer is passed, so only the first statement in `sql` is compiled.
    const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw_db_error(handle_, rc);
    }
    if (!stmt) throw DbError("not an SQL statement", SQLITE_MISUSE);  // empty text or a comment
    return Statement(handle_, stmt, std::string(sql));
}

CachedStatement Connection::cached(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if ((*it)->sql() == sql) {
            // Taken out of the list while lent, so a nested use of the same SQL text prepares a
            // second statement instead of disturbing the first. Both come back later, and the
            // cache may then hold that text twice.
            auto stmt = std::move(*it);
            cache_.erase(it);
            return CachedStatement(*this, std::move(stmt));
        }
    }
    return CachedStatement(*this, std::make_unique<Statement>(prepare(sql)));
}

void Connection::give_back(std::unique_ptr<Statement> stmt) noexcept {
    stmt->reset();
    // Returned statements go to the front, so the trim below drops those unused for longest: a
    // 33rd entry pushes out the last.
    cache_.push_front(std::move(stmt));
    while (cache_.size() > kCacheCapacity) cache_.pop_back();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

bool Connection::table_exists(std::string_view name, std::string_view schema) {
    // The schema name is one of our own constants; the table name is bound.
    std::string sql = "SELECT 1 FROM ";
    // SQL parameters cannot stand for a schema name, so it becomes part of the text after passing
    // checked_name.
    sql += checked_name(schema);
    sql += ".sqlite_master WHERE type='table' AND name=?1";
    auto stmt = cached(sql);
    stmt->bind(1, name);
    return stmt->step();
}

void Connection::commit_or_rollback() {
    try {
        exec("COMMIT");
    } catch (...) {
        // SQLite may have rolled back by itself, or, as with a busy database, kept the transaction
        // open; only the second case needs a ROLLBACK. The rethrow keeps the COMMIT's own error.
        if (in_transaction()) rollback_quietly();
        throw;
    }
}

void Connection::rollback_quietly() noexcept {
    if (!in_transaction()) return;
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Transaction::Transaction(Connection& conn, const char* begin) : conn_(conn) {
    // If this throws, the constructor has not finished and the destructor never runs, so no
    // rollback is tried.
    conn_.exec(begin);
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) conn_.rollback_quietly();
}

void Transaction::commit() {
    // Cleared first because commit_or_rollback deals with a failed COMMIT itself, leaving the
    // destructor nothing to do.
    open_ = false;
    conn_.commit_or_rollback();
}

}  // namespace ovik::db
