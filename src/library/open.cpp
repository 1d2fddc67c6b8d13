/*
 * Builds the hooks that tie a library's own work to a database open, and opens the database with
 * them. One hook writes a folder backup ahead of an upgrade; the other runs the backfills once
 * migrations are done, with restore recovery put in front of them.
 */
#include "library/open.hpp"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "library/backfill.hpp"
#include "library/restore_journal.hpp"
#include "media/folder_backup.hpp"

namespace ovik::library {

db::OpenHooks open_hooks(vault::Vault& vault) {
    db::OpenHooks hooks;
    // The vault is captured by reference, so the hooks are usable only while it lives.
    hooks.before_upgrade = [&vault](db::Connection& conn, const std::string& folder) {
        try {
            media::folder_backup_write(conn, vault, folder, fmt::format("before schema v{}", db::SCHEMA_VERSION));
        } catch (const std::exception& e) {
            throw Error(db::folder_backup_failed_text(error_text(e)));
        }
    };
    hooks.after_migrations = [&vault](db::Connection& conn) {
        backfill_descriptions(conn, vault);
        backfill_search_text(conn, vault);
    };
    return hooks;
}

std::unique_ptr<db::Connection> open_database(const std::string& path, vault::Vault& vault,
                                              const std::function<void()>& on_upgrade) {
    // Not const: the backfill hook is moved into `then` before the wrapper takes its place. For
    // "/a/ovik.db" the captured folder is "/a".
    auto hooks = open_hooks(vault);
    // A restore cut short is settled before anything reads the library.
    hooks.after_migrations = [folder = std::filesystem::path(path).parent_path().string(),
                              then = std::move(hooks.after_migrations)](db::Connection& conn) {
        restore_recover(folder, conn);
        then(conn);
    };
    return db::open_database(path, vault, on_upgrade, hooks);
}

}  // namespace ovik::library
