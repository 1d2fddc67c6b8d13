#include "platform/commands.hpp"

#include "core/error.hpp"
#include "ipc/command_table.hpp"
#include "platform/font_families.hpp"
#include "platform/mcp_gate.hpp"
#include "platform/shell.hpp"

namespace ovik::platform {

void register_commands(ipc::CommandTable& t) {
    t.sync("mcp_gate", mcp_gate, {"blocked"});
    // Enumerating the fonts is slow: an asynchronous body runs on the blocking pool.
    t.async("list_system_fonts", [] { return system_font_families(); });
    t.sync("gtk_dark_theme", [](Shell& shell, bool dark) { shell.set_prefer_dark_theme(dark); }, {"dark"});
    t.sync("dev_save_pose_defaults", [](std::string /*json*/) { throw Error("dev builds only"); }, {"json"});
}

}  // namespace ovik::platform
