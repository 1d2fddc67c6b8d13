#include "app/app.hpp"
#include "platform/mcp_gate.hpp"

// Each folder registers its own bodies; this is the one list of folders.
namespace ovik::db {
void register_commands(ipc::CommandTable& t);
}
namespace ovik::vault {
void register_commands(ipc::CommandTable& t);
}
namespace ovik::models {
void register_commands(ipc::CommandTable& t);
void register_fetch_commands(ipc::CommandTable& t);
}
namespace ovik::media {
void register_commands(ipc::CommandTable& t);
}
namespace ovik::storage {
void register_commands(ipc::CommandTable& t);
void register_vode_commands(ipc::CommandTable& t);
}

namespace ovik::app {

void register_all_commands(ipc::CommandTable& table) {
    // The application folder's own bodies.
    table.sync("mcp_gate", mcp_gate, {"blocked"});

    models::register_commands(table);
    models::register_fetch_commands(table);
    db::register_commands(table);
    vault::register_commands(table);
    media::register_commands(table);
    storage::register_commands(table);
    storage::register_vode_commands(table);
}

}  // namespace ovik::app
