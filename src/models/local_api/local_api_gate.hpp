#pragma once
// The HTTP surface of the local API without its sockets: the gate every request passes first,
// the report route's header checks, and the answers (the rows are local_api_listener's). Every answer built here is JSON with
// Cache-Control "no-store".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_message.hpp"
#include "ipc/event_sink.hpp"

namespace ovik::models {

// 0x2195555: the largest report body read.
inline constexpr std::size_t kLocalApiBodyLimit = 35'214'677;

// What one running listener's requests share, read-only.
struct LocalApiServerState {
    std::shared_ptr<const std::string> token;  // an empty token matches nothing
    std::uint16_t port = 0;
    std::size_t body_limit = kLocalApiBodyLimit;
    std::function<bool()> is_unlocked;
    // Raises "local-api://request" to the main window; its failures are ignored.
    std::function<void(const ipc::EventPayload&)> announce;
};

// {"error":..,"message":..,"ok":false} with the given status.
core::HttpReply local_api_error(unsigned status, std::string_view error, std::string_view message);

// The refusal of the first failing step (origin, host, token, lock), or nothing.
std::optional<core::HttpReply> local_api_gate(const core::HttpRequest& head, const LocalApiServerState& state);


// The report route's checks before any body byte is read: content type, then a declared length
// above the limit.
std::optional<core::HttpReply> local_api_report_checks(const core::HttpRequest& head, std::size_t body_limit);

core::HttpReply local_api_status_response();
core::HttpReply local_api_not_found();
// 405 with an Allow header naming the path's one method.
core::HttpReply local_api_wrong_method(const core::HttpRequest& head);
core::HttpReply local_api_too_large();
core::HttpReply local_api_no_answer();
// The page's answer relayed unchanged; a status outside 100-999 becomes 500.
core::HttpReply local_api_answer(unsigned status, std::string body);

}  // namespace ovik::models
