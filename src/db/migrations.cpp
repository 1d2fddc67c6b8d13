/*
 * Brings a database from its stored version up to a target, one numbered step at a time. The
 * version lives in SQLite's user_version and decides what runs; schema_migrations is a log written
 * beside it and is not read back here. A library that already has its cards table is backed up
 * before its first pending step, while a new one goes straight to the baseline and the steps.
 */
#include "db/migrations.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/schema_backup.hpp"
#include "db/schema_baseline.hpp"

namespace ovik::db {

std::string migration_failed_text(int version, std::string_view name, std::string_view error) {
    return fmt::format("migration v{} ({}) failed: {}", version, name, error);
}

std::string folder_backup_failed_text(std::string_view error) {
    return fmt::format("folder backup before migrating failed: {}", error);
}

void commit_or_rollback(Connection& conn) { conn.commit_or_rollback(); }

// SQLite starts a new database at 0, so 0 means that not even the baseline has been recorded.
int user_version(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt.step()) return 0;
    return static_cast<int>(stmt.get_int64(0));
}

void record_baseline(Connection& conn) {
    conn.exec(fmt::format("PRAGMA user_version = {};", 1));
    auto stmt = conn.cached("INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (?1, ?2)");
    stmt->bind_all(1, "baseline");
    stmt->run();
}

namespace {

void ensure_log_table(Connection& conn) {
    conn.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "applied_at TEXT NOT NULL DEFAULT (datetime('now')));");
}

// user_version is stored in the database header and obeys the transaction, so the schema change,
// the new version and the log row commit together or not at all. After a failure the database
// stays at the previous step, and the next run starts from there.
void apply_step(Connection& conn, const Migration& m) {
    conn.exec("BEGIN");
    try {
        try {
            conn.exec(std::string(m.sql));
        } catch (const DbError& e) {
            // Only a database error from the step's own SQL gets the version and name added;
            // failures of the later statements pass on as they are.
            throw Error(migration_failed_text(m.version, m.name, e.what()));
        }
        conn.exec(fmt::format("PRAGMA user_version = {};", m.version));
        auto stmt = conn.cached("INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (?1, ?2)");
        stmt->bind_all(m.version, m.name);
        stmt->run();
        conn.exec("COMMIT");
    } catch (...) {
        // The rollback comes before the rethrow, so the connection is not left inside the failed
        // transaction and the caller still sees the first error.
        conn.rollback_quietly();
        throw;
    }
}

void run_steps(Connection& conn, int v, int target) {
    if (v <= 0) {
        apply_baseline(conn);
        record_baseline(conn);
        v = 1;
    }
    for (const Migration& m : migrations()) {
        // With v at 5 and a target of 8, steps 2 to 5 are skipped, 6, 7 and 8 run, and the rest
        // are passed over. A database already above the target is left unchanged.
        if (m.version <= v || m.version > target) continue;
        apply_step(conn, m);
        v = m.version;
    }
}

}  // namespace

void run_migrations(Connection& conn, const std::string& db_path, const BeforeUpgrade& before_upgrade) {
    ensure_log_table(conn);
    const int v = user_version(conn);
    const bool library_exists = conn.table_exists("cards");

    // Both copies must come before run_steps, as each step commits on its own and a later failure
    // does not undo the earlier ones. If either throws, no step has run.
    if (library_exists && v < SCHEMA_VERSION) {
        schema_backup_take(conn, db_path, v);
        const auto parent = std::filesystem::path(db_path).parent_path();
        if (!parent.empty() && before_upgrade) before_upgrade(conn, parent.string());
    }
    run_steps(conn, v, SCHEMA_VERSION);
}

// Stops at the given version and takes no backup. A new database with target 5 gets the baseline
// and then steps 2 to 5.
void run_migrations_to(Connection& conn, int target) {
    ensure_log_table(conn);
    run_steps(conn, user_version(conn), target);
}

}  // namespace ovik::db
