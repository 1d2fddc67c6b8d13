#pragma once
// Opening a vault database with the data key and converting a plaintext one. What a library
// adds to the open (its backups, its open-time passes) comes in as hooks from the folder that
// knows the library's contents.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ovik::vault {
class Vault;
}

namespace ovik::db {

class Connection;
class Db;

// Set by the library's opener; both may be empty.
struct OpenHooks {
    // Before the migrations change a database that already holds a library (after the schema
    // backup), given the database's folder; its failure ends the open with its own text.
    std::function<void(Connection& conn, const std::string& folder)> before_upgrade;
    // Once the schema is current, on the opening connection inside one transaction. Failures
    // are the hook's to swallow; the open goes on.
    std::function<void(Connection& conn)> after_migrations;
};

// Read-write, created when missing, URI names, without SQLite's own mutex (Db serialises use).
int vault_open_flags();

// The raw-key literal "x'<64 hex digits>'", or "vault is locked".
std::string key_literal(const vault::Vault& vault);

// Opens `path` keyed with the vault's data key, checks the key, migrates the schema and runs
// the hooks. `on_upgrade` is called once before migrating an existing database older than the
// current schema. Throws "vault is locked", core::WrongKey "could not open encrypted DB (wrong
// key?)" or the database's / a migration's / a hook's text.
std::unique_ptr<Connection> open_database(const std::string& path, vault::Vault& vault,
                                          const std::function<void()>& on_upgrade, const OpenHooks& hooks = {});

// Whether the file reads as an unencrypted database (a zero-byte file does).
bool is_plaintext_database(const std::string& path);

// Replaces a plaintext database with an encrypted copy made by sqlcipher_export, keeping its
// schema version.
void convert_plaintext(const std::string& path, const std::string& key_literal);

// SELECT COUNT(*) FROM cards on the shared connection; "db not initialized" while closed.
std::int64_t db_card_count(Db& db);

// Whether some row of `table` has NULL in `column`; false when closed or the query fails.
// The names are this program's own constants.
bool column_has_nulls(Db& db, std::string_view table, std::string_view column);

}  // namespace ovik::db
