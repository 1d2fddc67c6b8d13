// The chat as guests see it: the page's snapshot without what stays with the host.
#include "multiplayer/host/host_ops.hpp"

namespace ovik::multiplayer {

GuestView project(remote::RemoteVode vode) {
    GuestView v;
    v.open = vode.open;
    v.title = std::move(vode.title);
    v.busy = vode.busy;
    v.streaming = std::move(vode.streaming);
    v.waiting = vode.waiting;
    v.avatar = std::move(vode.avatar);
    v.speaker = std::move(vode.speaker);
    v.status = !vode.open ? "away" : !vode.notice.empty() ? "notice" : "";
    v.messages.reserve(vode.messages.size());
    for (auto& m : vode.messages)
        v.messages.push_back({m.idx, std::move(m.role), std::move(m.html), std::move(m.image), m.image_size,
                              std::move(m.avatar), std::move(m.name), m.swipe});
    return v;
}

void host_publish(HostState& s, remote::RemoteVode vode) {
    GuestView view = project(std::move(vode));
    std::lock_guard lock(s.mu);
    s.view = std::move(view);
    s.wake_locked();
}

}  // namespace ovik::multiplayer
