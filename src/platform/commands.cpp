#include "platform/commands.hpp"

#include "ipc/command_table.hpp"
#include "platform/font_families.hpp"
#include "platform/mcp_gate.hpp"

namespace ovik::platform {

void register_commands(ipc::CommandTable& t) {
    t.sync("mcp_gate", mcp_gate, {"blocked"});
    // Enumerating the fonts is slow: an asynchronous body runs on the blocking pool.
    t.async("list_system_fonts", [] { return system_font_families(); });
}

}  // namespace ovik::platform
