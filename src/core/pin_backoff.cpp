#include "core/pin_backoff.hpp"

namespace ovik::core {

std::uint64_t pin_backoff_secs(std::uint32_t n) {
    if (n < 4) return 0;
    if (n >= 12) return 300;  // 2^9 = 512 is past the cap already
    const std::uint64_t secs = std::uint64_t{1} << (n - 3);
    return secs > 300 ? 300 : secs;
}

}  // namespace ovik::core
