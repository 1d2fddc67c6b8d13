#pragma once
// The command bodies of this folder, registered by name (the only place that knows the names).
namespace ovik::ipc {
class CommandTable;
}

namespace ovik::library {

void register_commands(ipc::CommandTable& t);
// The vault list, switching and moves between vaults.
void register_vault_commands(ipc::CommandTable& t);

}  // namespace ovik::library
