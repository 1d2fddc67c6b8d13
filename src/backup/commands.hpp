#pragma once
// The command bodies of this folder, registered by name (the only place that knows the names).
namespace ovik::ipc {
class CommandTable;
}

#include "backup/restore_command.hpp"

namespace ovik::backup {

// `ledger_mark` runs after each restore that keeps the other devices' versions.
void register_commands(ipc::CommandTable& t, LedgerMark ledger_mark);

}  // namespace ovik::backup
