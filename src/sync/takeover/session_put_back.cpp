/*
 * Returns the session held by a pending join to a library's database. session_take first empties
 * it out under the join's mutex; the write then runs inside logged, which turns an exception into
 * a line on stderr. One entry point opens the database from a folder, the other uses the one
 * already open.
 */
#include "sync/takeover/session_put_back.hpp"

#include <functional>
#include <iostream>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"

namespace ovik::sync {
namespace {

// What the pending join held to put back; wiped however the put-back ends.
struct Moved {
    std::optional<account::Stored> session;
    std::optional<core::Key> key;
    Moved() = default;
    // No copies, so the destructor wipes the one set of secrets this holds.
    Moved(const Moved&) = delete;
    Moved& operator=(const Moved&) = delete;
    ~Moved() {
        if (key) core::wipe(*key);
        if (session) {
            core::wipe(session->access);
            core::wipe(session->refresh);
        }
    }
};

// A moved-from optional still has a value, so the reset is what makes a second call find no
// session. The key is copied, and the join keeps its own until join_key_forget.
void session_take(account::LobbyJoinState& join, Moved& out) {
    std::lock_guard lock(join.mutex);
    if (!join.join) return;
    out.session = std::move(join.join->session);
    join.join->session.reset();
    out.key = join.join->home_key;
}

void logged(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& e) {
        std::cerr << "[sync] could not put the Qel Vevu session back: " << error_text(e) << "\n";
    }
}

}  // namespace

void session_put_back(account::LobbyJoinState& join, const std::string& folder) {
    Moved moved;
    session_take(join, moved);
    if (!moved.session || !moved.key) return;
    logged([&] {
        vault::Vault vault;
        vault.install(*moved.key);
        db::Db db;
        db.swap(db::open_database(folder + "/ovik.db", vault, [] {}));
        account::session_save(vault, db, *moved.session);
    });
}

void session_put_back_open(account::LobbyJoinState& join, vault::Vault& vault, db::Db& db) {
    Moved moved;
    session_take(join, moved);
    if (!moved.session || !moved.key || !vault.holds_key() || !db.is_open()) return;
    logged([&] {
        auto own = vault.key();
        const bool same = core::same_secret(own, *moved.key);
        // Wiped before the save, which may throw.
        core::wipe(own);
        if (same) account::session_save(vault, db, *moved.session);
    });
}

}  // namespace ovik::sync
