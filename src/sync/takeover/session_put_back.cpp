#include "sync/takeover/session_put_back.hpp"

#include <iostream>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/open.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

void session_put_back(account::LobbyJoinState& join, const std::string& folder) {
    std::optional<account::Stored> session;
    std::optional<core::Key> key;
    {
        std::lock_guard lock(join.mutex);
        if (!join.join) return;
        session = std::move(join.join->session);
        join.join->session.reset();
        key = join.join->home_key;
    }
    try {
        if (session && key) {
            vault::Vault vault;
            vault.install(*key);
            db::Db db;
            db.swap(db::open_database(folder + "/ovik.db", vault, [] {}));
            account::session_save(vault, db, *session);
        }
    } catch (const std::exception& e) {
        std::cerr << "[sync] could not put the Qel Vevu session back: " << error_text(e) << "\n";
    }
    if (key) core::wipe(*key);
    if (session) {
        core::wipe(session->access);
        core::wipe(session->refresh);
    }
}

}  // namespace ovik::sync
