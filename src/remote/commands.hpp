#pragma once
// The remote-access commands; the only place that knows their names.
#include "ipc/command_table.hpp"

namespace ovik::remote {

void register_commands(ipc::CommandTable& t);

}  // namespace ovik::remote
