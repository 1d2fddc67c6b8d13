#pragma once
// The sync commands of joining a group: the sync folder, pairing codes, join requests and
// their answers. The mailbox bodies hold `sync_lock` over every transport this device has.
#include "ipc/command_table.hpp"

namespace ovik::sync {

void register_pairing_commands(ipc::CommandTable& table);

}  // namespace ovik::sync
