/*
 * Turns system clock readings into unsigned counts since 1970 through one shared template, and
 * serves the real clocks through a single stateless object.
 */
#include "core/clock.hpp"

namespace ovik::core {
namespace {

template <class Unit>
std::uint64_t since_1970(std::chrono::system_clock::time_point t) {
    const auto d = t.time_since_epoch();
    // The unsigned cast below would turn a negative count into a huge one. From zero up,
    // duration_cast's truncation rounds down: 1.999 s gives 1 as seconds and 1999 as milliseconds.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) { return since_1970<std::chrono::seconds>(t); }
std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    return since_1970<std::chrono::milliseconds>(t);
}

std::uint64_t now_secs() { return unix_secs(std::chrono::system_clock::now()); }
std::uint64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace ovik::core
