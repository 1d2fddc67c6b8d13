#pragma once
// A phone taking part in the desktop's open chat: its messages and actions go to the page as
// events, and the page runs them as it runs its own clicks. The server answers at once.
#include <optional>

#include "remote/serving/remote_request.hpp"
#include "remote/remote_state.hpp"

namespace ovik::remote {

// The bodies' checks (the rows' input), before the session guard.
std::optional<HttpReply> vode_send_input(const HttpRequest& req);
std::optional<HttpReply> vode_action_input(const HttpRequest& req);
HttpReply vode_send_route(RemoteShared& s, const HttpRequest& req);
HttpReply vode_action_route(RemoteShared& s, const HttpRequest& req);

}  // namespace ovik::remote
