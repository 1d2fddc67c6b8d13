#pragma once
// A SQLCipher connection. (Opening, keying and statements arrive with the database layer.)
struct sqlite3;

namespace ovik::db {

class Connection {
public:
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_;
};

}  // namespace ovik::db
