#pragma once
// One card as the desktop page shapes it, and opening a chat on the desktop: the page does
// both, the server only carries the requests (remote://card, remote://open) and the answer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "remote/remote.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

// GET /api/card?id=…: the page's answer byte for byte, or 500 after `timeout` or an empty answer.
core::Task<HttpReply> card_route(std::shared_ptr<RemoteShared> s, HttpRequest req,
                                 std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));
// The page's answer to remote://card; an unknown or late id, or a stopped server: nothing.
void remote_card_reply(Remote& remote, const std::string& req, std::string json);

// POST /api/open: remote://open with {"card_id", "vode_id" or null}, answered 202 at once.
// Its body's checks (the row's input) come before the session guard.
std::optional<HttpReply> open_input(const HttpRequest& req);
HttpReply open_route(RemoteShared& s, const HttpRequest& req);

}  // namespace ovik::remote
