#pragma once
// Wall-clock times as the back end writes them, and a clock that timers take by reference so
// tests can move time by hand.
#include <chrono>
#include <cstdint>

namespace ovik::core {

// Whole seconds / milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for any
// earlier time.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

std::uint64_t now_secs();
std::uint64_t now_millis();

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;    // wall time
    virtual std::chrono::steady_clock::time_point steady() const = 0;  // for intervals
};

// The real clocks.
const Clock& system_clock();

}  // namespace ovik::core
