/*
 * Dials the host route, waits for the relay's opening message and hands the open WebSocket to the
 * caller together with the room's name and expiry, or returns the error.
 */
#include "multiplayer/relay/relay_host_open.hpp"

#include "multiplayer/relay/relay_control.hpp"

namespace ovik::multiplayer {

core::Task<std::variant<HostOpened, RelayErr>> relay_host_open(std::string url, std::string key, std::optional<std::string> token,
                                                         std::chrono::steady_clock::duration connect,
                                                         std::chrono::steady_clock::duration first_message) {
    // The two bounds run one after the other, so the whole opening can take up to their sum.
    RelayHeaders headers{{"x-qel-room-key", std::move(key)}};
    if (token) headers.emplace_back("authorization", "Bearer " + *token);
    auto dial = RelayWs::connect(std::move(url), std::move(headers), connect);
    auto conn = co_await std::move(dial);
    if (auto* err = std::get_if<RelayErr>(&conn)) co_return *err;
    RelayWs ws = std::get<RelayWs>(std::move(conn));
    auto next = relay_next_ctl(ws, first_message);
    auto ctl = co_await std::move(next);
    // A "closing" message, a malformed one, a timeout and a lost connection all end here. The
    // error is not marked as refused, so relay_host_loop tries again.
    if (!ctl || ctl->kind != "open") {
        ws.close_socket();
        co_return RelayErr{false, "no open"};
    }
    co_return HostOpened{std::move(ws), ctl->room, ctl->expires};
}

}  // namespace ovik::multiplayer
