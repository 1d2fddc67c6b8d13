#pragma once
// The account and companion-site commands: the only place that knows their names.
#include "ipc/command_table.hpp"

namespace ovik::account {

void register_commands(ipc::CommandTable& table);

}  // namespace ovik::account
