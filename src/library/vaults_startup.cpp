/*
 * Opens an extra vault's folder as a database connection and makes it the open vault, at startup
 * or for other callers. The startup check first points the registry, data root and images at the
 * main folder, then reads the vault list through the main connection. If the list names an active
 * vault, that vault is opened, recovered and swapped in, in that order. An error before the swap
 * leaves the main connection in Db, and the vault's name is kept as the one that fell back.
 */
#include "library/vaults_startup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "library/library_folder.hpp"
#include "library/open.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_move.hpp"
#include "library/vaults/vault_switch.hpp"
#include "media/images_dir.hpp"
#include "vault/crypto.hpp"
#include "vault/vault_registry.hpp"

namespace fs = std::filesystem;

namespace ovik::library {

using vault::OpenVault;
using vault::Vault;
using vault::VaultRegistry;
using vault::VaultRegistryState;
using core::wipe;

namespace {

// Asks the `main.` schema by name, so a settings table in an attached `home` does not count. A
// query that fails reads as no table.
bool main_schema_has_settings(db::Connection& conn) {
    try {
        auto stmt = conn.prepare("SELECT 1 FROM main.sqlite_master WHERE type='table' AND name=?1");
        stmt.bind(1, "settings");
        return stmt.step();
    } catch (const db::DbError&) {
        return false;
    }
}

}  // namespace

std::string vault_db_path(const std::string& root) { return fmt::format("{}/ovik.db", root); }
std::string vault_images_path(const std::string& root) { return fmt::format("{}/images", root); }

std::unique_ptr<db::Connection> vault_open_folder(const std::string& root, const std::optional<std::string>& main_db,
                                                  Vault& vault) {
    library_folder_prepare(root);

    std::unique_ptr<db::Connection> conn;
    try {
        conn = open_database(vault_db_path(root), vault, [] {});
        library_db_files_narrow(root);
    } catch (const core::WrongKey&) {
        throw Error("That folder holds a vault from another account or password.");
    }

    // A settings table with at least one row marks an account's main vault and is refused. With 0
    // rows it passes here and is dropped below. The count statement ends with this block, because
    // SQLite will not drop a table that an unfinished SELECT still reads.
    if (main_schema_has_settings(*conn)) {
        auto count = conn->prepare("SELECT COUNT(*) FROM main.settings");
        count.step();
        if (count.get_int64(0) > 0) throw Error("That folder holds an account's main vault, not an extra one.");
    }
    // SQLite looks in `main` before attached databases, so an empty table left here would hide
    // `home.settings` from unqualified queries.
    if (main_schema_has_settings(*conn)) conn->exec("DROP TABLE main.settings");

    if (main_db) {
        // Path and key are bound, so quotes in either need no escaping. The key text is wiped
        // before the attach runs, so a failing attach does not leave it in this string.
        std::string key = db::key_literal(vault);
        auto attach = conn->prepare("ATTACH DATABASE ?1 AS home KEY ?2");
        attach.bind(1, *main_db).bind(2, key);
        core::wipe(key);
        attach.run();
    }
    return conn;
}

void db_swap(db::Db& db, db::DataRoot& data_root, media::ImagesDir& images, std::unique_ptr<db::Connection> conn,
             const std::string& root) {
    // The new connection is in Db before the old one is checkpointed and closed. The paths move
    // last.
    auto old = db.swap(std::move(conn));
    if (old) {
        try {
            old->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        } catch (const std::exception&) {
            // A courtesy: the WAL is read back at the next open.
        }
        old.reset();
    }
    data_root.set(root);
    images.set(vault_images_path(root));
}

void vaults_startup_check(db::Db& db, Vault& vault, VaultRegistry& registry, db::DataRoot& data_root,
                          media::ImagesDir& images, const std::string& main_folder) {
    // Clears what an earlier start recorded, so every early return below means that the main vault
    // is open and nothing fell back.
    registry.update([&](VaultRegistryState& s) {
        s.home_root = main_folder;
        s.open.reset();
        s.fell_back.reset();
    });
    data_root.set(main_folder);
    images.set(vault_images_path(main_folder));
    images.set_home(std::nullopt);

    VaultList list;
    try {
        list = vault_list_read(vault, db);
    } catch (const std::exception&) {
        // Without a readable list there is no vault name to report, so the main vault simply stays
        // open.
        return;
    }
    if (!list.active) return;
    const VaultEntry* entry = list.find(*list.active);
    // An active id that is no longer listed is not treated as a fallback.
    if (!entry) return;

    try {
        // A vault whose folder is gone falls back instead of opening as a new, empty vault.
        std::error_code ec;
        if (!fs::exists(vault_db_path(entry->root), ec))
            throw Error(missing_folder_text(entry->name, entry->root));
        auto conn = vault_open_folder(entry->root, vault_db_path(main_folder), vault);
        // Recovery runs while the connection is still private to this function. If it throws, the
        // connection is dropped and Db keeps the main vault.
        vault_move_recover(*conn, vault, entry->root);
        db_swap(db, data_root, images, std::move(conn), entry->root);
        // Recorded after the swap, so the registry does not name a vault whose connection is not
        // in Db yet.
        registry.update([&](VaultRegistryState& s) { s.open = OpenVault{entry->id, entry->root}; });
        images.set_home(vault_images_path(main_folder));
    } catch (const std::exception& e) {
        fmt::print(stderr, "[vaults] {} did not open: {}\n", entry->root, error_text(e));
        registry.update([&](VaultRegistryState& s) { s.fell_back = entry->name; });
    }
}

}  // namespace ovik::library
