#pragma once
// The sync commands the page calls: status and enabling, the sync trash, conflicts and the
// extra vaults that sync,
// and the library takeover. Bodies are blocking and run on the blocking pool.
#include "ipc/command_table.hpp"

namespace ovik::sync {

void register_commands(ipc::CommandTable& table);

}  // namespace ovik::sync
