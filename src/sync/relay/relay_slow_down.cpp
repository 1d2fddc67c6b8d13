/*
 * Turns a retry time into a deadline on the steady clock and tells whether it still lies ahead;
 * the mutex guards that deadline.
 */
#include "sync/relay/relay_slow_down.hpp"

namespace ovik::sync {

bool RelaySlowDown::active() const {
    std::lock_guard lock(mu_);
    return deadline_ && clock_->steady() < *deadline_;
}

RelaySlowDown::Instant RelaySlowDown::until(std::optional<std::uint64_t> retry_after) const {
    const Instant now = clock_->steady();
    const std::uint64_t secs = retry_after.value_or(kRelaySlowDefaultSecs);
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
    // Adding more seconds than the clock has left would overflow, so such a value ends at the
    // clock's last instant.
    if (secs >= static_cast<std::uint64_t>(room)) return Instant::max();
    return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

void RelaySlowDown::open(std::optional<std::uint64_t> retry_after) {
    const Instant end = until(retry_after);
    std::lock_guard lock(mu_);
    deadline_ = end;
}

RelaySlowDown& relay_process_window() {
    static RelaySlowDown window(core::system_clock());
    return window;
}

}  // namespace ovik::sync
