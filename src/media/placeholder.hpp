#pragma once
// The built-in picture answered for a card without art: a 600 x 900 WebP with alpha.
#include <cstdint>
#include <vector>

namespace ovik::media {

// Made once per process, then shared.
const std::vector<std::uint8_t>& placeholder_picture();

inline constexpr std::uint32_t kPlaceholderWidth = 600, kPlaceholderHeight = 900;

}  // namespace ovik::media
