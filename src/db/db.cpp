#include "db/db.hpp"

#include "core/error.hpp"
#include "db/connection.hpp"

namespace ovik::db {

Db::Db() = default;
Db::~Db() = default;

Db::Locked Db::lock() {
    std::unique_lock lock(mutex_);
    if (!conn_) throw Error("db not initialized");
    return Locked(std::move(lock), *conn_);
}

std::unique_ptr<Connection> Db::swap(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    std::swap(conn_, conn);
    return conn;
}

bool Db::is_open() const {
    std::lock_guard lock(mutex_);
    return conn_ != nullptr;
}

}  // namespace ovik::db
