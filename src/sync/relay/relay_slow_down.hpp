#pragma once
// Slow-down windows after a 429: one for the whole process (every relay call looks at it) and
// one per mailbox (its own box calls). A window is never cleared; it lapses when its instant
// passes, and each 429 sets it anew.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace ovik::sync {

// A 429 without a usable retry-after closes the relay for this long.
inline constexpr std::uint64_t kRelaySlowDefaultSecs = 60;

class RelaySlowDown {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit RelaySlowDown(const core::Clock& clock) : clock_(&clock) {}

    bool active() const;
    // Now plus the seconds (60 without), saturating at the clock's end.
    void open(std::optional<std::uint64_t> retry_after);

    // The instant a window opened now would end at.
    Instant until(std::optional<std::uint64_t> retry_after) const;
    Instant now() const { return clock_->steady(); }

private:
    const core::Clock* clock_;
    mutable std::mutex mu_;
    std::optional<Instant> deadline_;
};

// The process's one window, on the real clock.
RelaySlowDown& relay_process_window();

}  // namespace ovik::sync
