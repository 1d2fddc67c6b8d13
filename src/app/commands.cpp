#include "app/app.hpp"

// Each folder registers its own bodies; this is the one list of folders.
namespace ovik::db {
void register_commands(ipc::CommandTable& t);
}

namespace ovik::app {

void register_all_commands(ipc::CommandTable& table) {
    db::register_commands(table);
}

}  // namespace ovik::app
