#include "platform/commands.hpp"

#include "ipc/command_table.hpp"
#include "platform/mcp_gate.hpp"

namespace ovik::platform {

void register_commands(ipc::CommandTable& t) { t.sync("mcp_gate", mcp_gate, {"blocked"}); }

}  // namespace ovik::platform
