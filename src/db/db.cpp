/*
 * Guards the connection with one mutex and the save hook with another, so reading or setting the
 * hook never waits for a long database operation.
 */
#include "db/db.hpp"

#include "core/error.hpp"
#include "db/connection.hpp"

namespace ovik::db {

// Constructor and destructor are defined here because unique_ptr needs the complete Connection
// type to delete it, and the header only declares that type.
Db::Db() = default;
Db::~Db() = default;

// The held mutex moves into the returned Locked and is freed when that object dies. The mutex is
// not recursive, so a thread must not call lock, swap or is_open on this Db while it still holds a
// Locked.
Db::Locked Db::lock() {
    std::unique_lock lock(mutex_);
    if (!conn_) throw Error("db not initialized");
    return Locked(std::move(lock), *conn_);
}

// The old connection goes back to the caller, so it is destroyed after the mutex is free. Passing
// null empties the Db, and later lock calls throw.
std::unique_ptr<Connection> Db::swap(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    std::swap(conn_, conn);
    return conn;
}

bool Db::is_open() const {
    std::lock_guard lock(mutex_);
    return conn_ != nullptr;
}

void Db::set_save_hook(std::shared_ptr<SaveHook> hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
}

std::shared_ptr<SaveHook> Db::save_hook() const {
    std::lock_guard lock(hook_mutex_);
    return hook_;
}

}  // namespace ovik::db
