#pragma once
// The bridge's WebSocket connections: /ipc (one web view of a window) and /platform
// (simulated desktop events). Both take over an HTTP connection whose upgrade request
// already passed the token check.
#include <memory>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ovik::platform::bridge {

class Core;

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The largest message either side takes: raw picture payloads travel base64 inside JSON.
inline constexpr std::size_t kMaxMessageBytes = 256u * 1024 * 1024;

void open_ipc_session(const std::shared_ptr<Core>& core, boost::beast::tcp_stream stream, UpgradeRequest request, std::string label);
void open_platform_session(const std::shared_ptr<Core>& core, boost::beast::tcp_stream stream, UpgradeRequest request);

}  // namespace ovik::platform::bridge
