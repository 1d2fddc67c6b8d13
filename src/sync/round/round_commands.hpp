#pragma once
// The sync commands around the notes rounds: Sync now, the other devices' unsynced changes,
// the first copy's progress, and the phone-only folder picker.
#include "ipc/command_table.hpp"

namespace ovik::sync {

void register_round_commands(ipc::CommandTable& table);

}  // namespace ovik::sync
