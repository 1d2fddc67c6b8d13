#pragma once
// Whether this process holds a polkit action right now, asked without user interaction: where
// the policy wants a password first (auth_admin, auth_admin_keep not yet kept), polkit answers
// no and no password dialog opens. The subject is this process (its pid, start time and uid),
// so a reused pid never answers for it. One blocking round trip on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS honoured): for the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

// The start time in the text of /proc/<pid>/stat (its 22nd field: clock ticks since boot),
// which with the pid names one process; none when the text has no such field.
std::optional<std::uint64_t> process_start_time_in(std::string_view stat);

// False too when polkit does not answer in `timeout_ms`, is not on the bus, or does not know
// the action.
bool polkit_holds(const std::string& action, int timeout_ms);

// Whether polkit, the system's authorization service, is on the system bus at all (without
// it pkexec cannot ask anyone, and firewalld lets only root in).
bool polkit_answers(int timeout_ms);

}  // namespace ovik::platform
