/*
 * Creates and withdraws the invites that a join offer is checked against. The state keeps a hash
 * of each secret, so the plain secret exists only in the reply to the page.
 */
#include "core/error.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/secrets.hpp"

namespace ovik::multiplayer {

std::uint64_t invite_lifetime_secs(std::uint64_t hours) {
    switch (hours) {
        case 1:
        case 3:
        case 6:
        case 12:
        case 24:
            return hours * 3600;
        default:
            // Any other number of hours gives a day: 2 yields 86400 seconds, while 3 yields 10800.
            return 86400;
    }
}

Json host_invite(HostState& s, std::uint64_t hours) {
    std::lock_guard lock(s.mu);
    const std::uint64_t lifetime = invite_lifetime_secs(hours);
    std::string id = random_token(9);
    std::string secret = random_token(16);
    const std::uint64_t expires = s.now_secs() + lifetime;
    s.invites.push_back({id, secret_hash(secret), expires});
    s.changed_locked();
    return Json{{"expires", expires}, {"id", id}, {"secret", secret}};
}

void host_revoke(HostState& s, const std::string& id) {
    std::lock_guard lock(s.mu);
    // An unknown id removes nothing, yet the page is still notified.
    std::erase_if(s.invites, [&](const Invite& i) { return i.id == id; });
    s.changed_locked();
}

}  // namespace ovik::multiplayer
