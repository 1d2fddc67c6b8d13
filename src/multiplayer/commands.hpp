#pragma once
// The multiplayer host's commands; the only place that knows their names.
#include "ipc/command_table.hpp"

namespace ovik::multiplayer {

void register_commands(ipc::CommandTable& t);

}  // namespace ovik::multiplayer
