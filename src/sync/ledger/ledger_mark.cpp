/*
 * Leaves a restore's pending event in `sync_state`, only where a sync key loads, and turns a
 * standard exception on the way into returned text.
 */
#include "sync/ledger/ledger_mark.hpp"

#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"

namespace ovik::sync {

void pending_event_set(db::Db& db, std::string_view text) {
    auto conn = db.lock();
    conn->prepare("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('pending_event', ?1)").bind_all(text).run();
}

std::optional<std::string> ledger_after_restore(vault::Vault& vault, db::Db& db, std::chrono::system_clock::time_point now) {
    try {
        auto key = sync_key_load(vault, db);
        if (!key) return std::nullopt;
        core::wipe(*key);
        // A time before 1970 counts as 0; second 1700000000 gives "restore:1700000000000".
        const auto secs = now < std::chrono::system_clock::time_point{} ? 0 : core::unix_secs(now);
        pending_event_set(db, "restore:" + std::to_string(secs * 1000));
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace ovik::sync
