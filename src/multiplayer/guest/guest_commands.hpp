#pragma once
// The guest's commands: joining, the live session, the table commands, cards, pictures and
// leaving. Every request goes to the live session's current address over the pinned TLS.
#include "ipc/command_table.hpp"

namespace ovik::multiplayer {

void register_guest_commands(ipc::CommandTable& t);

}  // namespace ovik::multiplayer
