/*
 * Claims a download's busy flag in one atomic step and hands back the guard that releases it.
 */
#include "models/download_flags.hpp"

#include "core/error.hpp"

namespace ovik::models {

BusyGuard download_busy_guard(std::atomic<bool>& flag) {
    // exchange returns the old value, so of two callers at once only one sees false and goes on.
    if (flag.exchange(true)) throw Error("busy");
    return BusyGuard(flag);
}

}  // namespace ovik::models
