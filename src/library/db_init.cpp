#include "library/db_init.hpp"

#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/file_moves.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "ipc/event_sink.hpp"
#include "library/backfill.hpp"
#include "library/data_move_journal.hpp"
#include "library/library_folder.hpp"
#include "library/open.hpp"
#include "library/vaults/vault_move.hpp"
#include "library/vaults_startup.hpp"
#include "media/images_dir.hpp"
#include "platform/paths.hpp"
#include "vault/vault_registry.hpp"
#include "vault/wipe_guard.hpp"

namespace fs = std::filesystem;

namespace ovik::library {

using db::path_exists;

void db_init_with(db::Db& db, vault::Vault& vault, vault::VaultRegistry& registry, db::DataRoot& root,
                  media::ImagesDir& images,
                  const std::string& db_path, const std::optional<std::string>& legacy_path,
                  const std::string& move_journals, const DbInitHooks& hooks) {
    const std::string folder = fs::path(db_path).parent_path().string();
    if (!folder.empty()) {
        root.set(folder);
        library_folder_prepare(folder);
    }
    // A move of this library cut short by a crash is settled before anything reads it: undone
    // when this is its old place, finished when this is its new one.
    data_move_settle(move_journals, db_path, vault);

    if (legacy_path && !path_exists(db_path) && path_exists(*legacy_path)) {
        core::move_file(*legacy_path, db_path);
        for (const char* suffix : {"-wal", "-shm"}) {
            try {
                core::move_file(*legacy_path + suffix, db_path + suffix);
            } catch (const std::exception&) {
                // The main file moved; a companion left behind only loses what it held.
            }
        }
    }

    std::string key = db::key_literal(vault);
    vault::WipeGuard wipe_key(key);

    if (path_exists(db_path) && db::is_plaintext_database(db_path)) db::convert_plaintext(db_path, key);

    auto conn = open_database(db_path, vault, hooks.on_upgrade);
    if (!folder.empty()) library_db_files_narrow(folder);
    if (!folder.empty()) vault_move_recover(*conn, vault, folder);
    db.swap(std::move(conn));  // the replaced connection closes here, outside the lock

    vaults_startup_check(db, vault, registry, root, images, folder);
    if (hooks.start_backfill) hooks.start_backfill();
}

std::function<void()> emit_db_upgrading(ipc::EventSink& events) {
    return [&events] {
        try {
            events.emit("db-upgrading", nullptr);
        } catch (const std::exception&) {
            // The page is gone.
        }
    };
}

void db_init(ipc::EventSink& events, Backfills& backfills, db::Db& db, vault::Vault& vault,
             vault::VaultRegistry& registry, db::DataRoot& root, media::ImagesDir& images, std::string db_path,
             std::optional<std::string> legacy_path) {
    // A relative path would put the library in whatever folder the program started in.
    if (!db_path.starts_with('/') || (legacy_path && !legacy_path->starts_with('/')))
        throw Error(std::string(db::kNotAbsolute));
    DbInitHooks hooks;
    hooks.on_upgrade = emit_db_upgrading(events);
    hooks.start_backfill = [&] {
        backfills.start(BackfillContext{db, vault, [&events](const std::string& event, const ipc::EventPayload& payload) {
                                            events.emit(event, payload);
                                        }});
    };
    db_init_with(db, vault, registry, root, images, db_path, legacy_path,
                 data_move_journals_dir(platform::app_data_dir().string()), hooks);
}

}  // namespace ovik::library
