// A guest leaves, or the host removes one: everything the guest holds goes in one critical
// section, and its unanswered requests are withdrawn from the page.
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/persona.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

// The caller must hold `mu`. The guest leaves `guests` first, so the vote tally below counts only
// those who remain.
void guest_remove_locked(HostState& s, const std::string& id) {
    std::erase_if(s.guests, [&](const Guest& g) { return g.id == id; });
    s.open.erase(id);
    s.builders.erase(id);
    s.typing_clear_locked(id);
    for (auto it = s.drafts.begin(); it != s.drafts.end();) {
        if (it->second.player != id) {
            ++it;
            continue;
        }
        // The key is copied because erasing the entry destroys it before the event is built.
        const std::string draft = it->first;
        it = s.drafts.erase(it);  // the waiting request sees its channel closed
        s.emit("mp://draft-cancel", ipc::EventPayload{{"id", draft}});
    }
    for (auto it = s.texts.begin(); it != s.texts.end();) {
        if (it->second.player != id) {
            ++it;
            continue;
        }
        const std::string text = it->first;
        it = s.texts.erase(it);
        s.emit("mp://text-cancel", ipc::EventPayload{{"id", text}});
    }
    if (s.vote) {
        s.vote->yes.erase(id);
        s.vote->no.erase(id);
        // A departure can decide a vote: with 4 voters and two yes votes nothing passes, but when
        // an online non-voter leaves, 4 > 3 does. The tally also announces the change and wakes
        // the waiters, hence the early return.
        s.vote_tally_locked();
        return;
    }
    s.changed_locked();
    s.wake_locked();
}

void host_kick(HostState& s, const std::string& id) {
    std::lock_guard lock(s.mu);
    guest_remove_locked(s, id);
}

// Takes no lock of its own; the caller must already hold `mu`.
HttpReply route_leave(HostState& s, Seat seat) {
    guest_remove_locked(s, seat.guest);
    return ok_reply(200);
}

HttpReply route_persona(HostState& s, Persona persona, Seat seat) {
    auto clean = mp_persona_sanitize(std::move(persona));
    // A refused persona leaves the stored one untouched.
    if (auto* word = std::get_if<std::string>(&clean)) return core::error_reply(400, *word);
    if (Guest* g = s.guest_locked(seat.guest)) g->persona = std::get<Persona>(std::move(clean));
    s.changed_locked();
    return ok_reply(200);
}

}  // namespace ovik::multiplayer
