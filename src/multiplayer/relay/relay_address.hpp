#pragma once
// Where the relay is: its WebSocket base address (from the environment or the build) and the
// HTTP form the invite-code requests use; and the shape of a short invite code.
#include <string>
#include <string_view>

namespace ovik::multiplayer {

// QEL_RELAY_URL when set and not blank (unchanged), else the built-in address; every trailing
// "/" removed. Read at every call, so a changed environment is seen.
std::string relay_base_url();
// The HTTP form: "wss://" -> "https://", "ws://" only for a loopback host -> "http://";
// anything else fails with "relay_down".
std::string relay_url_checked();
bool invite_code_valid(std::string_view code);

}  // namespace ovik::multiplayer
