#pragma once
// The desktop's commands on paired devices and the PIN settings of a running server.
#include <cstdint>
#include <string>

#include "remote/remote.hpp"

namespace ovik::remote {

// "remote access isn't running" when no server runs.
RemoteInfo remote_revoke(Remote& remote, const std::string& id);
// "Use at least 4 characters." (Unicode scalar values) before anything else; every device
// must enter the new PIN; the counter and the back-off start again.
RemoteInfo remote_set_pin(Remote& remote, const std::string& pin);
RemoteInfo remote_reset_pin(Remote& remote);
// Nothing happens while no server runs; minutes 0 means 30.
void remote_set_pin_keyboard(Remote& remote, bool on);
void remote_set_cache_avatars(Remote& remote, bool on);
void remote_set_unlock_minutes(Remote& remote, std::uint64_t minutes);

}  // namespace ovik::remote
