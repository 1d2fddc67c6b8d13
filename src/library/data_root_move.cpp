#include "library/data_root_move.hpp"

#include <filesystem>

#include "core/canonical_path.hpp"
#include "core/error.hpp"
#include "core/file_moves.hpp"
#include "core/ids.hpp"
#include "core/path_facts.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/migrations.hpp"
#include "library/data_move_journal.hpp"
#include "library/open.hpp"
#include "vault/vault.hpp"

namespace ovik::library {
namespace {

constexpr const char* kMarker = ".qelchat-vault";

std::string parent_text(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

bool same_folder(const std::string& a, const std::string& b) {
    try {
        const auto ca = core::canonical_path(a), cb = core::canonical_path(b);
        return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
    } catch (const std::exception&) {
        return a == b;
    }
}

void make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw_os_error(ec);
}

}  // namespace

void migrate_data_root(const std::string& old_root, const std::string& new_root) {
    if (!core::absolute_path(old_root) || !core::absolute_path(new_root)) throw Error(std::string(core::kNotAbsolute));
    if (same_folder(old_root, new_root)) return;
    if (!core::path_exists(old_root)) return;
    make_folders(new_root);
    for (const char* name : {"ovik.db", "ovik.db-wal", "ovik.db-shm"})
        core::move_file(data_root_item(old_root, name), data_root_item(new_root, name));
    data_root_marker_move(old_root, new_root);
    for (const char* name : {"blobs", "images", "exports", "folder-backups"})
        core::move_dir(data_root_item(old_root, name), data_root_item(new_root, name));
}

void data_dir_migrate(db::Db& db, vault::Vault& vault, const std::string& journals, const std::string& old_db, const std::string& new_db,
                      const std::string& old_blobs, const std::string& new_blobs, const std::string& old_images,
                      const std::string& new_images, const MoveStepHook& before_step) {
    if (old_db == new_db) return;
    for (const std::string* p : {&old_db, &new_db, &old_blobs, &new_blobs, &old_images, &new_images})
        if (!core::absolute_path(*p)) throw Error(std::string(core::kNotAbsolute));
    const auto step = [&](std::string_view name) {
        if (before_step) before_step(name);
    };
    if (db.is_open()) {
        try {
            db.lock()->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        } catch (const std::exception&) {
            // A courtesy: the WAL files move with the database.
        }
    }
    db.swap(nullptr);  // closes the connection; users now meet "db not initialized"

    const auto reopen_old = [&] {
        try {
            db.swap(open_database(old_db, vault, [] {}));
        } catch (const std::exception&) {
            // Db stays empty; the failure that started the rollback is the one reported.
        }
    };
    const std::string old_folder = parent_text(old_db), new_folder = parent_text(new_db);
    try {
        step("folder");
        if (!new_folder.empty()) make_folders(new_folder);
    } catch (...) {
        reopen_old();
        throw;
    }

    // The journal goes down before the first item moves, so that a crash at any later step is
    // settled at the next open, at either place. A database already at the new place is
    // refused before it.
    DataMoveJournal journal{.id = core::new_id(),
                            .old_db = old_db,
                            .new_db = new_db,
                            .old_folder = old_folder,
                            .new_folder = new_folder,
                            .old_blobs = old_blobs,
                            .new_blobs = new_blobs,
                            .old_images = old_images,
                            .new_images = new_images};
    const auto folders = data_move_folders(journal);
    try {
        if (core::path_exists(new_db)) throw Error("refusing to overwrite existing file: " + new_db);
        for (std::size_t i = 0; i < 2; ++i) journal.companions_there[i] = core::path_exists(new_db + (i ? "-shm" : "-wal"));
        data_move_plan_set_aside(journal);
        journal.marker_there = core::path_exists(data_root_item(new_folder, kMarker));
        for (std::size_t i = 0; i < folders.size(); ++i) journal.folders_there[i] = core::path_exists(folders[i].to);
        data_move_journal_write(journals, journal);
    } catch (...) {
        reopen_old();
        throw;
    }

    DataMoveProgress moved;
    try {
        data_move_items(journal, moved, step);
        step("open");
        auto conn = open_database(new_db, vault, [] {});
        step("blob paths");
        data_move_rewrite(*conn, journal);
        // The journal stays until the library is opened again, at the place the page's
        // pointer names once this has answered: a crash before that puts everything back.
        db.swap(std::move(conn));
    } catch (...) {
        const auto quietly = [](auto&& f) {
            try {
                f();
            } catch (const std::exception&) {
                // Undoing what can be undone; the move's own failure is thrown.
            }
        };
        if (moved.db_moved) quietly([&] { core::move_file(new_db, old_db); });
        // A companion that was at the new place before the move is not ours: brought in beside
        // the old database it could be replayed into it. It gets its name back instead.
        quietly([&] { data_move_companions_back(journal); });
        if (moved.marker_moved)
            quietly([&] { core::move_file(data_root_item(new_folder, kMarker), data_root_item(old_folder, kMarker)); });
        for (std::size_t i = 0; i < moved.folders_moved; ++i) quietly([&] { core::move_dir(folders[i].to, folders[i].from); });
        data_move_journal_remove(journals, journal);
        reopen_old();
        throw;
    }
}

}  // namespace ovik::library
