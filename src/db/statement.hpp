#pragma once
// One prepared SQLite statement: typed binding (1-based, in order) and typed reading of the
// current row. Failures throw DbError with the database's own text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ovik::db {

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }
    // Binds the values to ?1, ?2, ... in order.
    template <class... A>
    Statement& bind_all(const A&... values) {
        int index = 1;
        (bind(index++, values), ...);
        return *this;
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    bool step();
    // Steps to the one row a single-row query must give; throws NoRows when there is none.
    Statement& query_row();
    // Runs a statement to its end, ignoring any rows it gives.
    void run();
    // Ready for another run: resets the statement and clears its bindings.
    void reset();

    // The current row.
    int column_count() const;
    int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
    bool is_null(int i) const;
    std::string column_name(int i) const;
    std::int64_t get_int64(int i) const;
    double get_double(int i) const;
    std::string get_text(int i) const;  // any storage class, as SQLite converts it
    std::vector<std::uint8_t> get_blob(int i) const;
    std::optional<std::int64_t> get_int64_opt(int i) const;  // nothing for NULL
    std::optional<std::string> get_text_opt(int i) const;    // nothing for NULL
    // The value only when it is stored as TEXT (what a strict text read accepts).
    std::optional<std::string> text_strict(int i) const;

    sqlite3_stmt* handle() const { return stmt_; }
    const std::string& sql() const { return sql_; }

private:
    void check_bind(int rc);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

}  // namespace ovik::db
