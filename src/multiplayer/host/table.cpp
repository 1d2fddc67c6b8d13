// The round as the host page pushes it, and the one rule the back end enforces on it: a
// guest's turn is taken only while the guest is in the gate, once per opening.
#include "core/utf8.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

void host_table(HostState& s, Table table, const std::optional<std::string>& release) {
    std::lock_guard lock(s.mu);
    if (release) s.taken_offers.erase(*release);
    s.open = std::set<std::string>(table.open.begin(), table.open.end());
    s.table = std::move(table);
    s.wake_locked();
}

HttpReply route_turn(HostState& s, TurnBody body, Seat seat) {
    const std::string& guest = seat.guest;
    if (body.text.size() > 32768) return core::error_reply(413, "too_long");
    if (!body.pass && core::trim_unicode_space(body.text).empty()) return core::error_reply(400, "empty");
    const std::string key = first_chars(body.id, 64);
    if (!key.empty() && s.key_taken_locked(guest, key)) return repeat_reply();
    if (s.open.erase(guest) == 0) return core::error_reply(409, "not_your_turn");
    if (!key.empty()) s.key_remember_locked(guest, key);
    if (s.typing_clear_locked(guest)) s.wake_locked();
    s.emit("mp://turn", ipc::EventPayload{{"player", guest},
                                          {"text", body.pass ? std::string() : body.text},
                                          {"pass", body.pass},
                                          {"to", first_chars(body.to, 128)}});
    return ok_reply(202);
}

}  // namespace ovik::multiplayer
