#pragma once
// The bridge's WebSocket connections: /ipc (one web view of a window) and /platform
// (simulated desktop events). Each takes over a connection of the serving core whose upgrade
// request passed the bridge's guards, and lasts as long as the socket does.
#include <cstddef>
#include <memory>
#include <string>

#include "core/http_listener.hpp"
#include "core/http_message.hpp"
#include "core/runtime.hpp"

namespace ovik::platform::bridge {

class Core;

// The largest message either side takes: raw picture payloads travel base64 inside JSON.
inline constexpr std::size_t kMaxMessageBytes = 256u * 1024 * 1024;

core::Task<void> serve_ipc_socket(std::shared_ptr<Core> core, core::HttpRequest request, std::shared_ptr<core::Conn> conn,
                                  std::string label);
core::Task<void> serve_platform_socket(std::shared_ptr<Core> core, core::HttpRequest request, std::shared_ptr<core::Conn> conn);

}  // namespace ovik::platform::bridge
