// Travel votes: one running vote, decided by a strict majority of the host and the guests
// who are online.
#include "core/error.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

std::string vote_ballot_locked(HostState& s, const std::string& vote, const std::string& voter, bool yes) {
    if (!s.vote || s.vote->id != vote) return "vote_gone";
    if (s.vote->yes.contains(voter) || s.vote->no.contains(voter)) return "voted";
    (yes ? s.vote->yes : s.vote->no).insert(voter);
    s.vote_tally_locked();
    return "";
}

void host_vote(HostState& s, const std::optional<VoteStart>& start) {
    std::lock_guard lock(s.mu);
    if (!start) {
        s.vote.reset();
        s.changed_locked();
        s.wake_locked();
        return;
    }
    if (s.vote) throw Error("vote_busy");
    TravelVote v{start->id, start->proposer, first_chars(start->by, 64), first_chars(start->label, 120), {}, {}};
    v.yes.insert(start->proposer);
    s.vote = std::move(v);
    s.vote_tally_locked();
}

void host_vote_cast(HostState& s, const std::string& vote, bool yes) {
    std::lock_guard lock(s.mu);
    auto word = vote_ballot_locked(s, vote, "host", yes);
    if (!word.empty()) throw Error(word);
}

HttpReply route_vote(HostState& s, VoteBody body, Seat seat) {
    const std::string& guest = seat.guest;
    if (!s.online_locked(guest)) return core::error_reply(409, "not_connected");
    const std::string key = "vote:" + first_chars(body.id, 64);
    if (!body.id.empty() && s.key_taken_locked(guest, key)) return repeat_reply();
    auto word = vote_ballot_locked(s, body.vote, guest, body.yes);
    if (!word.empty()) return core::error_reply(409, word);
    if (!body.id.empty()) s.key_remember_locked(guest, key);
    return ok_reply(202);
}

}  // namespace ovik::multiplayer
