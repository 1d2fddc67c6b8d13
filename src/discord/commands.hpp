#pragma once
// The Discord bridge's command bodies: the only place that knows their names.
namespace ovik::ipc {
class CommandTable;
}

namespace ovik::discord {

void register_commands(ipc::CommandTable& t);

}  // namespace ovik::discord
