#pragma once
// The command bodies of this folder, registered by name (the only place that knows the names).
namespace ovik::ipc {
class CommandTable;
}

namespace ovik::storage {

void register_commands(ipc::CommandTable& t);
// The chat (vode) bodies.
void register_vode_commands(ipc::CommandTable& t);

}  // namespace ovik::storage
