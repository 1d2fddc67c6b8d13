#pragma once
// The command bodies of this folder, registered by name (the only place that knows the names).
namespace ovik::ipc {
class CommandTable;
}

namespace ovik::backup {

void register_commands(ipc::CommandTable& t);

}  // namespace ovik::backup
