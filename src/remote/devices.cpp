#include "remote/devices.hpp"

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "remote/lifecycle.hpp"
#include "remote/serving/pin_hash.hpp"

namespace ovik::remote {

namespace {

// Runs `change` under both locks, raises remote://state and answers the status after it.
template <class F>
RemoteInfo changed(Remote& remote, F change) {
    std::lock_guard lock(remote.mutex);
    if (!remote.server) throw Error("remote access isn't running");
    RemoteShared& s = *remote.server->shared;
    std::lock_guard slock(s.mu);
    change(s);
    s.state_emit_locked();
    return remote_info_build(*remote.server, s);
}

template <class F>
void setting(Remote& remote, F set) {
    std::lock_guard lock(remote.mutex);
    if (!remote.server) return;
    RemoteShared& s = *remote.server->shared;
    std::lock_guard slock(s.mu);
    set(s);
}

void relock(RemoteShared& s) {
    s.pin_fails = 0;
    s.pin_blocked_until = 0;
    for (auto& d : s.devices) d.unlocked_until = 0;
}

}  // namespace

RemoteInfo remote_revoke(Remote& remote, const std::string& id) {
    return changed(remote, [&id](RemoteShared& s) { std::erase_if(s.devices, [&id](const Device& d) { return d.id == id; }); });
}

RemoteInfo remote_set_pin(Remote& remote, const std::string& pin) {
    if (core::code_points_lossy(pin).size() < 4) throw Error("Use at least 4 characters.");
    return changed(remote, [&pin](RemoteShared& s) {
        s.pin_hash = pin_hash_make(pin);
        relock(s);
    });
}

RemoteInfo remote_reset_pin(Remote& remote) {
    return changed(remote, [](RemoteShared& s) {
        s.pin_hash.clear();
        relock(s);
    });
}

void remote_set_pin_keyboard(Remote& remote, bool on) {
    setting(remote, [on](RemoteShared& s) { s.pin_keyboard = on; });
}

void remote_set_cache_avatars(Remote& remote, bool on) {
    setting(remote, [on](RemoteShared& s) { s.cache_avatars = on; });
}

void remote_set_unlock_minutes(Remote& remote, std::uint64_t minutes) {
    setting(remote, [minutes](RemoteShared& s) { s.unlock_minutes = minutes == 0 ? kDefaultUnlockMinutes : minutes; });
}

}  // namespace ovik::remote
