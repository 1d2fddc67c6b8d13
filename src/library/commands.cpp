/*
 * Binds this folder's command names to the functions that do the work. Some commands go through a
 * thin wrapper that first checks the paths it was given and then passes them on. A check reports
 * refusal by throwing, since no result of it is looked at, so the work after it does not start.
 */
#include "library/commands.hpp"

#include <filesystem>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "library/backfill.hpp"
#include "library/card_delete.hpp"
#include "library/data_move_journal.hpp"
#include "library/data_root_claim.hpp"
#include "library/data_root_move.hpp"
#include "library/db_init.hpp"
#include "library/vault_reset.hpp"
#include "library/vode_delete.hpp"
#include "library/vode_images.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {
namespace {

// Claims reach only the folders the user chose (see data_root_claim.hpp).
std::nullptr_t claim_root(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                          vault::VaultRegistry& registry, std::string folder, std::string account_id) {
    // Braces gather the states in the order grants, db, vault, root, registry, which the other
    // wrappers repeat. The null result carries nothing; failure shows as an exception.
    claim_data_root_checked({grants, db, vault, root, registry}, folder, account_id);
    return nullptr;
}

std::nullptr_t release_root(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                            vault::VaultRegistry& registry, std::string folder, std::string account_id) {
    release_data_root_checked({grants, db, vault, root, registry}, folder, account_id);
    return nullptr;
}

// A library opens only from its own database file (see data_root_claim.hpp).
void db_init_cmd(ipc::EventSink& events, Backfills& backfills, storage::FileGrants& grants, db::Db& db,
                 vault::Vault& vault, vault::VaultRegistry& registry, db::DataRoot& root, media::ImagesDir& images,
                 std::string db_path, std::optional<std::string> legacy_path) {
    // Comes first for two reasons: a refusal must leave db_init unstarted, and the paths are moved
    // away on the next line.
    require_library_database({grants, db, vault, root, registry}, db_path, legacy_path);
    db_init(events, backfills, db, vault, registry, root, images, std::move(db_path), std::move(legacy_path));
}

// A move takes a library only from and to folders the user chose (as a claim does).
std::nullptr_t migrate_root(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                            vault::VaultRegistry& registry, std::string old_root, std::string new_root) {
    // Both ends are checked in one call before migrate_data_root runs, so a refused destination
    // cannot leave a move half done.
    require_chosen_folders({grants, db, vault, root, registry}, {old_root, new_root});
    migrate_data_root(old_root, new_root);
    return nullptr;
}

// Moves the library whose database, blobs and images are named separately. All six locations are
// checked before the first file is touched.
std::nullptr_t migrate_open_vault(storage::FileGrants& grants, db::Db& db, vault::Vault& vault, db::DataRoot& root,
                                  vault::VaultRegistry& registry, std::string old_db, std::string new_db,
                                  std::string old_blobs, std::string new_blobs, std::string old_images,
                                  std::string new_images) {
    // The check takes folders but the database paths name files: "/a/lib/x.db" gives "/a/lib", and
    // a bare file name gives an empty string.
    const auto folder_of = [](const std::string& file) { return std::filesystem::path(file).parent_path().string(); };
    require_chosen_folders({grants, db, vault, root, registry},
                           {folder_of(old_db), folder_of(new_db), old_blobs, new_blobs, old_images, new_images});
    // The journals folder hangs off the application's data folder, not off either end of the move,
    // so its path does not depend on how far the move got.
    data_dir_migrate(db, vault, data_move_journals_dir(platform::app_data_dir().string()), old_db, new_db, old_blobs, new_blobs, old_images, new_images);
    return nullptr;
}

}  // namespace

// Each list names the trailing parameters of its function, in order; the leading reference
// parameters are states and are not listed. For db_init that is eight states, then "dbPath" and
// "legacyPath?", where the question mark goes with the std::optional. Adding or reordering a
// parameter means changing its list too.
void register_commands(ipc::CommandTable& t) {
    t.async("db_init", db_init_cmd, {"dbPath", "legacyPath?"});
    t.async("card_delete", card_delete, {"id", "deleteChats"});
    t.async("vode_delete", vode_delete, {"id"});
    t.async("vode_images_list", vode_images_list);
    t.sync("vault_reset", vault_reset, {"accountPath", "keychainAccount", "pointerPath", "dataRoot", "accountId"});
    t.sync("claim_data_root", claim_root, {"root", "accountId"});
    t.sync("release_data_root", release_root, {"root", "accountId"});
    t.sync("migrate_data_root", migrate_root, {"oldRoot", "newRoot"});
    t.sync("data_dir_migrate", migrate_open_vault, {"oldDb", "newDb", "oldBlobs", "newBlobs", "oldImages", "newImages"});
    register_vault_commands(t);
}

}  // namespace ovik::library
