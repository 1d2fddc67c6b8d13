#pragma once
// A SQLCipher connection: statement batches, prepared statements with a small cache reused by
// SQL text, and transaction state. Used by one thread at a time (the Db mutex, or the opening
// thread before the connection is shared). Failures throw DbError with the database's text.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "db/db_error.hpp"
#include "db/statement.hpp"

struct sqlite3;

namespace ovik::db {

class Connection;

// A statement borrowed from the connection's cache; reset and handed back when it goes.
class CachedStatement {
public:
    CachedStatement(Connection& conn, std::unique_ptr<Statement> stmt) : conn_(&conn), stmt_(std::move(stmt)) {}
    ~CachedStatement();
    CachedStatement(CachedStatement&& other) noexcept = default;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    CachedStatement& operator=(CachedStatement&&) = delete;

    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_.get(); }

private:
    Connection* conn_;
    std::unique_ptr<Statement> stmt_;
};

class Connection {
public:
    // Opens `path` with the given SQLITE_OPEN_* flags, extended result codes on and a busy
    // timeout of 5,000 ms. Throws DbError.
    static std::unique_ptr<Connection> open(const std::string& path, int flags);

    explicit Connection(sqlite3* handle, std::string path = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return handle_; }
    // The name it was opened under (empty for a handle it was given).
    const std::string& path() const { return path_; }

    // Runs a batch of statements in turn, stopping at the first that fails.
    void exec(const std::string& sql);
    // A fresh statement for one SQL statement.
    Statement prepare(std::string_view sql);
    // A statement from the cache (prepared on first use of that SQL text).
    CachedStatement cached(std::string_view sql);

    // Inside an explicit transaction (not in autocommit mode).
    bool in_transaction() const;
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // Whether the main schema has a table of that name.
    bool table_exists(std::string_view name, std::string_view schema = "main");

    // "COMMIT"; when the connection is still inside the transaction afterwards (the COMMIT
    // failed), "ROLLBACK" with its own failure ignored. Throws the COMMIT's failure.
    void commit_or_rollback();
    // "ROLLBACK" when inside a transaction; failures ignored.
    void rollback_quietly() noexcept;

private:
    friend class CachedStatement;
    void give_back(std::unique_ptr<Statement> stmt) noexcept;

    static constexpr std::size_t kCacheCapacity = 32;
    sqlite3* handle_;
    std::string path_;
    std::list<std::unique_ptr<Statement>> cache_;  // most recently used first
};

// Commits a transaction begun with BEGIN on scope exit only when commit() was called;
// otherwise rolls it back.
class Transaction {
public:
    explicit Transaction(Connection& conn, const char* begin = "BEGIN");
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& conn_;
    bool open_ = false;
};

}  // namespace ovik::db
