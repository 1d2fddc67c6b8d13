#pragma once
// The one connection to the open vault's database, behind one mutex.
// Empty until db_init: every user then fails with "db not initialized".
#include <memory>
#include <mutex>
#include <string_view>

namespace ovik::db {

class Connection;  // the SQLCipher connection (its own header)

// What a higher folder (sync) asks every content save to do once the save has given the lock
// back. Set at start-up; the savers find it here, beside the database they wrote to.
//
// The one corridor from a save to sync (media::SyncSaveGuard drives it). It is a synchronous
// hook, not a notice posted after the save, because sync's part brackets the save: the vault's
// sync lock is taken shared before the save's first lock, so another device's changes are never
// applied between the save's write and its recording, and the ledger holds the save by the time
// the command returns. The guard sits at the command, not in ContentWrite: it must come before
// the writers' locks and the checks a save makes, it names the command's whole effect (a tag
// merge rescans every card once, a folder delete its whole subtree) and many commands write rows
// only.
class SaveHook {
public:
    virtual ~SaveHook() = default;
};

class Db {
public:
    static constexpr std::string_view state_key = "db";

    Db();
    ~Db();

    // The connection, locked for the caller's scope.
    class Locked {
    public:
        Locked(std::unique_lock<std::mutex> lock, Connection& conn) : lock_(std::move(lock)), conn_(&conn) {}
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_; }

    private:
        std::unique_lock<std::mutex> lock_;
        Connection* conn_;
    };

    Locked lock();  // "db not initialized" while empty
    // Puts `conn` in place and hands back the connection it replaced.
    std::unique_ptr<Connection> swap(std::unique_ptr<Connection> conn);
    bool is_open() const;

    void set_save_hook(std::shared_ptr<SaveHook> hook);
    std::shared_ptr<SaveHook> save_hook() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> conn_;
    mutable std::mutex hook_mutex_;
    std::shared_ptr<SaveHook> hook_;
};

}  // namespace ovik::db
