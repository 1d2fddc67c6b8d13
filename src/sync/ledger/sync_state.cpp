/*
 * Reads and writes the vault's `sync_state` rows, and builds on them the vault identity and the
 * change marks. The Db forms give the lock back on return, so two calls in a row are not one
 * atomic step; work that needs several rows together uses a held connection or a single
 * transaction, as `chg_rows_write` does.
 */
#include "sync/ledger/sync_state.hpp"

#include <set>

#include "core/hex.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "storage/settings_store.hpp"

namespace ovik::sync {

bool table_exists(db::Connection& conn, std::string_view name) {
    try {
        return conn.table_exists(name);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> sync_state_get(db::Connection& conn, std::string_view key) {
    auto st = conn.cached("SELECT value FROM sync_state WHERE key=?1");
    st->bind_all(key);
    if (!st->step()) return std::nullopt;
    return st->get_text(0);
}

std::optional<std::string> sync_vault_uuid(db::Connection& conn) {
    if (table_exists(conn, "settings")) return std::nullopt;
    // A stored identity wins, so later calls return the same one. Otherwise 16 random bytes become
    // 32 hex digits.
    if (auto stored = sync_state_get(conn, "vault_uuid")) return stored;
    std::uint8_t raw[16];
    core::random_bytes(raw);
    const auto id = core::hex(raw);
    conn.cached("INSERT INTO sync_state (key, value) VALUES ('vault_uuid', ?1)")->bind_all(id).run();
    return id;
}

std::vector<std::pair<std::string, std::string>> synced_vaults_load(const vault::Vault& vault, db::Db& db) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto text = storage::settings_read(db, vault, "sync_vaults");
    if (!text) return out;
    const auto value = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
    if (!value.is_array()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& element : value) {
        if (!element.is_object()) continue;
        auto id = element.find("vault_uuid");
        // The type is tested before `get_ref`, which throws on a value that is not a string.
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
        // Two elements with identity `a`, named `x` and then `y`, give just (`a`, `x`).
        if (!seen.insert(id->get<std::string>()).second) continue;
        auto name = element.find("name");
        out.emplace_back(id->get<std::string>(),
                         name != element.end() && name->is_string() ? name->get<std::string>() : std::string());
    }
    return out;
}

std::optional<std::string> sync_state_fetch(db::Db& db, std::string_view key) {
    auto conn = db.lock();
    return sync_state_get(*conn, key);
}

void sync_state_set(db::Db& db, std::string_view key, std::string_view value) {
    auto conn = db.lock();
    conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")->bind_all(key, value).run();
}

void sync_state_delete(db::Db& db, std::string_view key) {
    auto conn = db.lock();
    conn->cached("DELETE FROM sync_state WHERE key=?1")->bind_all(key).run();
}

std::vector<std::pair<std::string, std::string>> sync_state_scan(db::Db& db, std::string_view prefix) {
    auto conn = db.lock();
    // Comparing with substr takes `_` and `%` in the prefix literally, which LIKE would read as
    // wildcards. An empty prefix matches every row.
    auto st = conn->cached("SELECT key, value FROM sync_state WHERE substr(key, 1, length(?1)) = ?1");
    st->bind_all(prefix);
    std::vector<std::pair<std::string, std::string>> rows;
    while (st->step()) rows.emplace_back(st->get_text(0), st->get_text(1));
    return rows;
}

void chg_rows_write(db::Db& db, const std::vector<std::pair<std::string, std::string>>& rows) {
    auto conn = db.lock();
    db::Transaction tx(*conn);
    for (const auto& [key, value] : rows)
        conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?1, ?2)")->bind_all(key, value).run();
    // Written in the same transaction as the pairs, so `chg_base` is not seen without them. It is
    // set even when `rows` is empty, and on a repeated key the later pair stands.
    conn->cached("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('chg_base', '1')")->run();
    tx.commit();
}

void chg_mark_announce(db::Db& db, std::string_view kind, std::string_view id) {
    auto conn = db.lock();
    // The first two characters decide: a value `0 x` is deleted, while `10 x` begins with `10` and
    // stays. An item without a mark is left as it is.
    conn->cached("DELETE FROM sync_state WHERE key=?1 AND substr(value, 1, 2)='0 '")
        ->bind_all("chg\t" + std::string(kind) + "\t" + std::string(id))
        .run();
}

}  // namespace ovik::sync
