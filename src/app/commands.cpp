#include "account/commands.hpp"
#include "app/app.hpp"
#include "app/external_open.hpp"
#include "backup/commands.hpp"
#include "db/commands.hpp"
#include "extensions/commands.hpp"
#include "discord/commands.hpp"
#include "ipc/command_table.hpp"
#include "library/commands.hpp"
#include "media/commands.hpp"
#include "models/commands.hpp"
#include "multiplayer/commands.hpp"
#include "platform/commands.hpp"
#include "storage/commands.hpp"
#include "vault/commands.hpp"
#include "voice/commands.hpp"

namespace ovik::app {

// Each folder registers its own bodies; this is the one list of folders.
void register_all_commands(ipc::CommandTable& table) {
    platform::register_commands(table);
    models::register_commands(table);
    models::register_fetch_commands(table);
    models::register_local_commands(table);
    models::register_local_api_commands(table);
    db::register_commands(table);
    library::register_commands(table);
    vault::register_commands(table);
    media::register_commands(table);
    storage::register_commands(table);
    storage::register_vode_commands(table);
    multiplayer::register_commands(table);
    extensions::register_commands(table);
    voice::register_commands(table);
    account::register_commands(table);
    table.sync("take_external_opens", take_external_opens);
    discord::register_commands(table);
    backup::register_commands(table);
}

}  // namespace ovik::app
