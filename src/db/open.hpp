#pragma once
// Opening a vault database with the data key, converting a plaintext one, and db_init, the
// command that opens the vault's database after an unlock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::app {
class App;
}
namespace ovik::media {
class ImagesDir;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::db {

class Connection;
class Db;
class DataRoot;

// Read-write, created when missing, URI names, without SQLite's own mutex (Db serialises use).
int vault_open_flags();

// The raw-key literal "x'<64 hex digits>'", or "vault is locked".
std::string key_literal(const vault::Vault& vault);

// Opens `path` keyed with the vault's data key, checks the key, migrates the schema and runs
// the open-time card passes. `on_upgrade` is called once before migrating an existing database
// older than the current schema. Throws "vault is locked",
// "could not open encrypted DB (wrong key?)" or the database's / a migration's text.
std::unique_ptr<Connection> open_database(const std::string& path, vault::Vault& vault,
                                          const std::function<void()>& on_upgrade);

// Whether the file reads as an unencrypted database (a zero-byte file does).
bool is_plaintext_database(const std::string& path);

// Replaces a plaintext database with an encrypted copy made by sqlcipher_export, keeping its
// schema version.
void convert_plaintext(const std::string& path, const std::string& key_literal);

// What db_init does besides the database work, so tests can watch it.
struct DbInitHooks {
    std::function<void()> on_upgrade;       // raises db-upgrading
    std::function<void()> start_backfill;   // starts the index backfill thread
};

// db_init's steps, given the states and the hooks.
void db_init_with(Db& db, vault::Vault& vault, DataRoot& root, media::ImagesDir& images,
                  const std::string& db_path, const std::optional<std::string>& legacy_path,
                  const DbInitHooks& hooks);

// The command.
void db_init(app::App& app, Db& db, vault::Vault& vault, DataRoot& root, media::ImagesDir& images,
             std::string db_path, std::optional<std::string> legacy_path);

// The on_upgrade callback of db_init: emits db-upgrading with a null payload.
std::function<void()> emit_db_upgrading(app::App& app);

// SELECT COUNT(*) FROM cards on the shared connection; "db not initialized" while closed.
std::int64_t db_card_count(Db& db);

// Whether some row of `table` has NULL in `column`; false when closed or the query fails.
// The names are this program's own constants.
bool column_has_nulls(Db& db, std::string_view table, std::string_view column);

}  // namespace ovik::db
