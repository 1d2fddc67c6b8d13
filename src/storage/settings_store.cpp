/*
 * Keeps settings as sealed rows looked up by key, in two layers. The inner functions read, open
 * and write whatever key they are given; settings_get, settings_set and settings_get_many serve
 * outside callers and keep them away from the owned keys. Encryption and decryption are mostly
 * done outside the database lock, with settings_read_on as the exception, since its caller already
 * holds the connection.
 */
#include "storage/settings_store.hpp"

#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "media/sync_save_guard.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"
#include "storage/sealed_text.hpp"

namespace ovik::storage {
namespace {

// Matching is exact and case-sensitive. A new key that outside callers must not reach has to be
// added here and the array's count raised with it.
constexpr std::array<std::string_view, 14> kOwnedKeys = {
    "vaults",       "local_api",   "qel_account",   "discord_token", "discord_identity",
    "sync_epoch",   "sync_roster", "sync_rotation", "sync_outbox",   "sync_folder",
    "sync_stale",   "sync_vaults", "sync_ovik_cleared",
    "file_grants",
};

constexpr std::string_view kSelect = "SELECT blob FROM settings WHERE key=?1";

// The stored text of one key, or nothing when no row has it.
std::optional<std::string> stored_text(db::Connection& conn, std::string_view key) {
    auto stmt = conn.cached(kSelect);
    stmt->bind(1, key);
    if (!stmt->step()) return std::nullopt;
    return stmt->get_text(0);
}

std::string as_text(std::vector<std::uint8_t>&& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::optional<std::string> settings_read(db::Db& db, const vault::Vault& vault, std::string_view key) {
    auto stored = settings_read_sealed(db, key);
    if (!stored) return std::nullopt;
    return settings_open(vault, *stored);
}

// For code that already has a locked connection, such as the `also` hook of settings_write, where
// settings_read would ask for the lock a second time.
std::optional<std::string> settings_read_on(db::Connection& conn, const vault::Vault& vault, std::string_view key) {
    auto stored = stored_text(conn, key);
    if (!stored) return std::nullopt;
    return settings_open(vault, *stored);
}

std::optional<std::string> settings_read_sealed(db::Db& db, std::string_view key) {
    auto conn = db.lock();
    return stored_text(*conn, key);
}

std::string settings_open(const vault::Vault& vault, std::string_view sealed) {
    std::string text = as_text(sealed_text_open(vault, sealed));
    // The bytes are checked after opening, since sealed_text_open promises nothing about their
    // encoding.
    if (!core::valid_utf8(text)) throw Error("settings blob is not valid UTF-8");
    return text;
}

void settings_write(db::Db& db, const vault::Vault& vault, std::string_view key, std::string_view value,
                    const std::function<void(db::Connection&)>& also) {
    core::refuse_nul(key, "That setting key is not allowed.");
    const std::string sealed = sealed_text_seal(vault, value);
    auto conn = db.lock();
    // Declared after `conn`, so it is destroyed first and the transaction ends while the
    // connection is still locked. Without a hook the single statement needs no transaction.
    std::optional<db::Transaction> tx;
    if (also) tx.emplace(*conn);
    auto stmt = conn->cached(
        "INSERT INTO settings (key, blob) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET blob=excluded.blob");
    stmt->bind(1, key).bind(2, sealed);
    stmt->run();
    if (!also) return;
    // The hook runs between the write and the commit, so if it throws, the commit is never
    // reached. It must work on the connection it is given.
    also(*conn);
    tx->commit();
}

void settings_delete(db::Db& db, std::string_view key) {
    auto conn = db.lock();
    auto stmt = conn->cached("DELETE FROM settings WHERE key=?1");
    stmt->bind(1, key);
    stmt->run();
}

bool setting_key_owned(std::string_view key) {
    for (std::string_view owned : kOwnedKeys)
        if (key == owned) return true;
    return false;
}

// Returns the refusal text, or nothing when the key may be used: "vaults" gives "the vaults
// setting is not readable here".
std::optional<std::string> setting_key_guard(std::string_view key) {
    if (!setting_key_owned(key)) return std::nullopt;
    return "the " + std::string(key) + " setting is not readable here";
}

std::optional<std::string> settings_get(vault::Vault& vault, db::Db& db, std::string key) {
    if (auto refusal = setting_key_guard(key)) throw Error(*refusal);
    return settings_read(db, vault, key);
}

void settings_set(vault::Vault& vault, db::Db& db, std::string key, std::string value) {
    if (auto refusal = setting_key_guard(key)) throw Error(*refusal);
    // settings_write checks this too, but here a bad key is refused before the sync save guard is
    // opened. The guard then stays alive until the write has finished.
    core::refuse_nul(key, "That setting key is not allowed.");
    auto guard = media::SyncSaveGuard::settings(db, vault, {key});
    settings_write(db, vault, key, value);
}

// Owned, absent and non-UTF-8 settings are left out of the result without an error. A value that
// can't be decoded or decrypted fails the whole call instead. Rows are collected under one lock
// and opened after it is released.
std::map<std::string, std::string> settings_get_many(vault::Vault& vault, db::Db& db, std::vector<std::string> keys) {
    std::vector<std::pair<std::string, std::string>> found;
    {
        auto conn = db.lock();
        for (auto& key : keys) {
            if (setting_key_owned(key)) continue;
            try {
                // The key is moved only once its row is found. A key asked for twice is looked up
                // twice, but the map keeps one entry for it.
                if (auto stored = stored_text(*conn, key)) found.emplace_back(std::move(key), std::move(*stored));
            } catch (const std::exception&) {
                // One key's lookup failing only leaves that key out.
            }
        }
    }
    std::map<std::string, std::string> out;
    for (auto& [key, stored] : found) {
        std::string text = as_text(sealed_text_open(vault, stored));
        if (!core::valid_utf8(text)) continue;
        out.insert_or_assign(std::move(key), std::move(text));
    }
    return out;
}

// Reads only key names, so it needs no vault. A key for which text_strict gives no value is left
// out of the list.
std::vector<std::string> settings_list_keys(db::Db& db) {
    auto conn = db.lock();
    auto stmt = conn->cached("SELECT key FROM settings ORDER BY key");
    std::vector<std::string> keys;
    while (stmt->step())
        if (auto key = stmt->text_strict(0)) keys.push_back(std::move(*key));
    return keys;
}

}  // namespace ovik::storage
