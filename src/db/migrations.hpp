#pragma once
// Brings a vault database to the current schema version, one numbered step at a time, taking
// a schema backup (and running the caller's hook) before it changes a library that already
// exists.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ovik::db {

class Connection;

inline constexpr int SCHEMA_VERSION = 23;

struct Migration {
    int version;
    std::string_view name;
    std::string_view sql;  // one or more statements, run as one batch
};

// The 22 steps, versions 2 to 23 in order.
std::span<const Migration> migrations();

// Runs before the steps change an existing library, given the database's folder (not run when
// the path has none).
using BeforeUpgrade = std::function<void(Connection& conn, const std::string& folder)>;

// Runs every step above the database's version, up to SCHEMA_VERSION. The caller holds the
// connection alone. Throws the failure text.
void run_migrations(Connection& conn, const std::string& db_path, const BeforeUpgrade& before_upgrade);

// Like run_migrations, but stops after `target` (tests build older databases with it).
// Takes no backups.
void run_migrations_to(Connection& conn, int target);

// Records version 1 as "baseline" (no transaction).
void record_baseline(Connection& conn);

std::string migration_failed_text(int version, std::string_view name, std::string_view error);
std::string folder_backup_failed_text(std::string_view error);

// "COMMIT", and "ROLLBACK" when the connection is still inside the transaction afterwards.
void commit_or_rollback(Connection& conn);

// PRAGMA user_version.
int user_version(Connection& conn);

}  // namespace ovik::db
