#pragma once
// The one "now" of sync's stored times: milliseconds, counted in whole seconds (0 before 1970),
// so times written by the tables and by member records compare alike.
#include <cstdint>

#include "core/clock.hpp"

namespace ovik::sync {

inline std::int64_t sync_now_ms() { return static_cast<std::int64_t>(core::now_secs()) * 1000; }

}  // namespace ovik::sync
