#include "library/commands.hpp"

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "library/backfill.hpp"
#include "library/card_delete.hpp"
#include "library/db_init.hpp"
#include "library/vault_reset.hpp"
#include "library/vode_delete.hpp"
#include "library/vode_images.hpp"
#include "platform/credential_store.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace ovik::library {

void register_commands(ipc::CommandTable& t) {
    t.async("db_init", db_init, {"dbPath", "legacyPath?"});
    t.async("card_delete", card_delete, {"id", "deleteChats"});
    t.async("vode_delete", vode_delete, {"id"});
    t.async("vode_images_list", vode_images_list);
    t.sync("vault_reset", vault_reset, {"accountPath", "keychainAccount", "pointerPath", "dataRoot", "accountId"});
    register_vault_commands(t);
}

}  // namespace ovik::library
