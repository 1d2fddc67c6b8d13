#pragma once
// Extension storage: the values an installed extension keeps, per scope ("" global, "vode:{id}"
// a chat, "card:{id}" a card), sealed with the vault key and held within one quota per
// extension. Operations that take a Connection run under the caller's Db lock; the command
// bodies (the `storage_*` functions taking Db) lock it themselves. Failures are extension codes
// or the database's and the vault's own texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/manifest.hpp"

namespace ovik::db {
class Connection;
class Db;
}  // namespace ovik::db
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

inline constexpr std::size_t KEY_MAX_BYTES = 128;
inline constexpr std::size_t SCOPE_ID_MAX_BYTES = 128;
inline constexpr std::size_t VALUE_MAX_UNITS = 1048576;
inline constexpr std::size_t STORAGE_PAGE = 1000;
inline constexpr std::size_t BATCH_MAX_BYTES = 4194304;
inline constexpr std::size_t REPLY_MAX_UNITS = 1048576;
inline constexpr std::int64_t STORAGE_QUOTA_BYTES = 10485760;
inline constexpr std::int64_t STORAGE_MAX_ROWS = 65536;
inline constexpr std::string_view SETTINGS_KEY = "qel:settings";

struct StorageTotals {
    std::int64_t bytes = 0;
    std::int64_t rows = 0;
};

using StorageEntry = std::pair<std::string, std::string>;

void valid_key(std::string_view key);  // ext_err:bad_key_name
bool valid_scope(std::string_view scope);
// The length of a UTF-8 text as a page string.
std::size_t utf16_units(std::string_view text);
// One JSON value, surrounded only by JSON white space, nested at most 127 levels; no tree built.
bool is_json_value(std::string_view text);

Manifest ext_require_installed(db::Connection& conn, const std::string& id);  // ext_err:not_found

std::optional<std::string> ext_storage_read(db::Connection& conn, const vault::Vault& vault, const std::string& id,
                                            const std::string& scope, const std::string& key);
StorageTotals ext_storage_totals(db::Connection& conn, const std::string& id);
// The totals after writing this value: ext_err:too_large, ext_err:bad_value.
StorageTotals ext_storage_check_value(db::Connection& conn, const std::string& id, const std::string& scope,
                                      const std::string& key, std::string_view value, StorageTotals current);
void ext_storage_upsert(db::Connection& conn, const vault::Vault& vault, const std::string& id,
                        const std::string& scope, const std::string& key, std::string_view value);
// The checked single write: ext_err:quota beyond the extension's limits.
void ext_storage_put(db::Connection& conn, const vault::Vault& vault, const std::string& id, const std::string& scope,
                     const std::string& key, std::string_view value);
void ext_storage_clear_all(db::Connection& conn, const std::string& id);
nlohmann::ordered_json storage_usage(db::Connection& conn, const std::string& id);

// The command bodies.
std::optional<std::string> storage_get(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& key,
                                       const std::optional<std::string>& scope);
void storage_set(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& key,
                 const std::string& value, const std::optional<std::string>& scope);
void storage_delete(vault::Vault& vault, db::Db& db, const std::string& id, const std::string& key,
                    const std::optional<std::string>& scope);
nlohmann::ordered_json storage_keys(vault::Vault& vault, db::Db& db, const std::string& id,
                                    const std::optional<std::string>& scope, const std::optional<std::string>& prefix,
                                    const std::optional<std::string>& after, std::optional<std::uint64_t> limit);
nlohmann::ordered_json storage_get_many(vault::Vault& vault, db::Db& db, const std::string& id,
                                        const std::vector<std::string>& keys, const std::optional<std::string>& scope);
void storage_set_many(vault::Vault& vault, db::Db& db, const std::string& id, const std::vector<StorageEntry>& entries,
                      const std::optional<std::string>& scope);
void storage_clear(vault::Vault& vault, db::Db& db, const std::string& id);
nlohmann::ordered_json storage_usage_of(vault::Vault& vault, db::Db& db, const std::string& id);

}  // namespace ovik::extensions
