#pragma once
// Who may talk to the loopback bridge besides holding its token. A page on some web site could
// reach 127.0.0.1 through a name it controls (DNS rebinding) or open a WebSocket from its own
// origin; the bridge answers only requests addressed to itself and upgrades only from pages
// it serves or that the user named.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::platform {

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any case), `port` being the bridge's.
bool bridge_host_allowed(std::string_view host, std::uint16_t port);

// An absent Origin (an empty text), "null", "http://127.0.0.1" or "http://localhost" with or
// without any port, or one of `extra` exactly.
bool bridge_origin_allowed(std::string_view origin, const std::vector<std::string>& extra);

// The comma-separated origins of QEL_BRIDGE_ORIGINS, trimmed, empty pieces left out.
std::vector<std::string> bridge_origins_from_env();

}  // namespace ovik::platform
