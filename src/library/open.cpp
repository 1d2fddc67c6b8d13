#include "library/open.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "library/backfill.hpp"
#include "media/folder_backup.hpp"

namespace ovik::library {

db::OpenHooks open_hooks(vault::Vault& vault) {
    db::OpenHooks hooks;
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
    return db::open_database(path, vault, on_upgrade, open_hooks(vault));
}

}  // namespace ovik::library
