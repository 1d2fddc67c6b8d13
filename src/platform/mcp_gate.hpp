#pragma once
// The automation-bridge gate: a bridge connection could watch a real user type a password, so
// bridge connections stay open only while one of the admitted test accounts is in play.
// The bridge is active only as the GTK shell's automation bridge (QEL_AUTOMATION_BRIDGE=1);
// otherwise the gate does nothing, but every unlock goes through here.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ovik::platform {

inline constexpr std::array<std::string_view, 2> BRIDGE_ACCOUNTS = {"qwivex", "zanto-merib"};

// Closes every bridge connection (one log line when there were any), unless the bridge is
// inactive or QEL_MCP_ANY_ACCOUNT (valid Unicode, empty included) admits every account.
void bridge_block();

// Returns at once for an admitted name (ASCII letter case ignored, no trimming); otherwise
// bridge_block().
void bridge_account_check(std::string_view name);

// The `mcp_gate` command: true blocks, false does nothing.
void mcp_gate(bool blocked);

// The bridge's side: whether it runs, and the abort handles of its live connections. A
// connection that ends by itself takes its handle back with the id it was given.
void bridge_set_active(bool active);
std::uint64_t bridge_add_connection(std::function<void()> abort);
void bridge_remove_connection(std::uint64_t id);

}  // namespace ovik::platform
