#pragma once
// The sync commands about this device's place in its group and its direct-sync firewall answer.
#include "ipc/command_table.hpp"

namespace ovik::sync {

void register_device_commands(ipc::CommandTable& table);

}  // namespace ovik::sync
