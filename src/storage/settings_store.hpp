#pragma once
// The account's settings: key -> value text, every value sealed with the data key in the
// `settings` table. The page reaches it through four commands; the back end's own code calls
// settings_read / settings_write / settings_delete. Fourteen keys belong to the back end alone
// and are refused to the page.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// --- for the back end's own code ---

// The value, or nothing when no row has the key (then the vault is not consulted). Fails with
// "db not initialized", the SQL text, the base64 decoder's text, "vault is locked", the sealed
// blob's opening texts, or "settings blob is not valid UTF-8".
std::optional<std::string> settings_read(db::Db& db, const vault::Vault& vault, std::string_view key);
// The same on a connection the caller holds (inside its transaction).
std::optional<std::string> settings_read_on(db::Connection& conn, const vault::Vault& vault, std::string_view key);
// settings_read in its two steps: the row's sealed text as stored (nothing when no row has the
// key), then the value it opens to. A caller that keeps a value can key it on the sealed text.
std::optional<std::string> settings_read_sealed(db::Db& db, std::string_view key);
std::string settings_open(const vault::Vault& vault, std::string_view sealed);

// Seals first, then upserts the row. Fails with "vault is locked", "encryption failed",
// "db not initialized" or the SQL text; a failure leaves the previous row as it was. With
// `also`, the upsert and `also` (on the same connection) are one transaction.
void settings_write(db::Db& db, const vault::Vault& vault, std::string_view key, std::string_view value,
                    const std::function<void(db::Connection&)>& also = {});

// Deleting an unset key succeeds. Needs no vault key.
void settings_delete(db::Db& db, std::string_view key);

// Whether the key is one of the back end's own (matched whole, case-sensitive).
bool setting_key_owned(std::string_view key);

// Nothing when the page may use the key, else "the {key} setting is not readable here".
std::optional<std::string> setting_key_guard(std::string_view key);

// --- the page's commands ---

// The guard, then settings_read. Other page-facing readers of one setting call it too.
std::optional<std::string> settings_get(vault::Vault& vault, db::Db& db, std::string key);
void settings_set(vault::Vault& vault, db::Db& db, std::string key, std::string value);
// The asked keys that are set, readable and not owned; one database lock for all lookups.
std::map<std::string, std::string> settings_get_many(vault::Vault& vault, db::Db& db, std::vector<std::string> keys);
// Every key in ascending byte order, owned keys included.
std::vector<std::string> settings_list_keys(db::Db& db);

}  // namespace ovik::storage
