// The page's vault commands: the list, names, adding, switching and moving cards between vaults.
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "library/backfill.hpp"
#include "library/backup_job.hpp"
#include "library/commands.hpp"
#include "library/vaults/move_leases.hpp"
#include "library/vaults/vault_hooks.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_manage.hpp"
#include "library/vaults/vault_move.hpp"
#include "library/vaults/vault_switch.hpp"
#include "media/images_dir.hpp"
#include "storage/files/file_grants.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {
namespace {

// Gathers the injected states into the one aggregate that vault_switch takes, with a callback that
// starts the backfills. The emitter handed to them captures the event sink by reference, so the
// sink must outlive every use of it.
void vault_switch_cmd(BackupJob& job, VaultHooks& hooks, vault::Vault& vault, db::Db& db, db::DataRoot& root,
                      media::ImagesDir& images, vault::VaultRegistry& registry, Backfills& backfills,
                      ipc::EventSink& events, std::optional<std::string> id) {
    vault_switch({job, hooks, vault, db, root, images, registry,
                  [&] {
                      backfills.start(BackfillContext{db, vault, [&events](const std::string& event,
                                                                           const ipc::EventPayload& payload) {
                                                          events.emit(event, payload);
                                                      }});
                  }},
                 std::move(id));
}

// An absent target is passed on as it is: cards_move_to_vault reads it as the main vault.
nlohmann::ordered_json cards_move_cmd(BackupJob& job, VaultHooks& hooks, vault::Vault& vault, db::Db& db,
                                      db::DataRoot& root, vault::VaultRegistry& registry, std::vector<std::string> ids,
                                      std::optional<std::string> target) {
    return vault_moved_json(cards_move_to_vault({job, hooks, vault, db, root, registry}, ids, target));
}

// A new vault's folder is one the user chose in a folder dialog, named whole: a relative root
// would land in whatever folder the program started in.
nlohmann::ordered_json vault_add_cmd(storage::FileGrants& grants, vault::Vault& vault, db::Db& db,
                                     vault::VaultRegistry& registry, std::string name, std::string root) {
    vault_name_rule(name);  // its refusal comes first
    // A blank root skips the grant check and goes on to vault_add, which refuses it with its own
    // text about choosing a folder.
    const std::string folder(core::trim_unicode_space(root));
    if (!folder.empty()) {
        // Both calls come before vault_add, so a throw here leaves the vault list and the folder
        // untouched.
        grants.load(db, vault);
        grants.chosen_folder(folder);
    }
    // The name goes on as it was typed, because vault_add applies vault_name_rule again and stores
    // that result.
    return vault_add(vault, db, registry, std::move(name), std::move(root));
}

}  // namespace

// The names in braces belong to the handler's last parameters, in order; the states before them
// are not named. A trailing "?" goes with a std::optional parameter, so a changed handler
// signature needs the same change here.
void register_vault_commands(ipc::CommandTable& t) {
    t.async("vaults_list", vaults_list);
    t.async("vault_rename", vault_rename, {"id?", "name"});
    t.async("vault_remove", vault_remove, {"id"});
    t.async("vault_add", vault_add_cmd, {"name", "root"});
    t.async("vault_switch", vault_switch_cmd, {"id?"});
    t.sync("vault_move_check", vault_move_check, {"ids"});
    t.async("cards_move_to_vault", cards_move_cmd, {"ids", "target?"});
}

}  // namespace ovik::library
