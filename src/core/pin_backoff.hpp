#pragma once
// The wait after repeated wrong secrets (multiplayer joins, the remote-access PIN).
#include <cstdint>

namespace ovik::core {

// No wait below four failures, then 2^(n-3) seconds, capped at 300; defined for every n.
std::uint64_t pin_backoff_secs(std::uint32_t failures);

}  // namespace ovik::core
