#pragma once
// A failure reported by the database: its own message text and its extended result code.
#include <string>

#include "core/error.hpp"

struct sqlite3;

namespace ovik::db {

class DbError : public Error {
public:
    DbError(const std::string& text, int code) : Error(text), code_(code) {}
    int code() const { return code_; }  // extended result code

private:
    int code_;
};

// The connection's current error as a DbError (sqlite3_errmsg, sqlite3_extended_errcode).
[[noreturn]] void throw_db_error(sqlite3* db, int rc);

}  // namespace ovik::db
