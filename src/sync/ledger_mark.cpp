/*
 * Loads the sync key from the settings and, after a restore, leaves a `restore:` event in
 * `sync_state` for a vault that has such a key.
 */
#include "sync/ledger_mark.hpp"

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "db/connection.hpp"
#include "storage/settings_store.hpp"

namespace ovik::sync {

std::optional<core::Bytes> sync_key_load(vault::Vault& vault, db::Db& db) {
    const auto text = storage::settings_read(db, vault, "sync_epoch");
    if (!text) return std::nullopt;
    // Sixty-four hex digits make 32 bytes; another length or a bad digit throws, while an absent
    // setting means there is no key.
    auto key = text->size() == 64 ? core::hex_decode(*text) : std::nullopt;
    if (!key) throw Error("the sync key is damaged");
    return key;
}

void pending_event_set(db::Db& db, std::string_view text) {
    auto conn = db.lock();
    conn->prepare("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('pending_event', ?1)").bind_all(text).run();
}

// Failures come back as text; null means the event was stored or no key exists.
std::optional<std::string> ledger_after_restore(vault::Vault& vault, db::Db& db, std::chrono::system_clock::time_point now) {
    try {
        if (!sync_key_load(vault, db)) return std::nullopt;
        const auto secs = now < std::chrono::system_clock::time_point{} ? 0 : core::unix_secs(now);
        pending_event_set(db, "restore:" + std::to_string(secs * 1000));
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace ovik::sync
