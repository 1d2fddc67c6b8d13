/*
 * Makes ids from random bytes alone, keeping no counter and consulting no earlier id.
 */
#include "core/ids.hpp"

#include <array>
#include <cstdint>

#include "core/hex.hpp"
#include "core/random.hpp"

namespace ovik::core {

std::string new_id() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    return hex(bytes);
}

}  // namespace ovik::core
