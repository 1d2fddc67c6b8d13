#pragma once
// The application's icon, drawn here rather than shipped as a file: a round speech bubble.
#include <cstdint>
#include <vector>

namespace ovik::platform {

// `size` x `size` pixels, rows top to bottom, each pixel ARGB in network byte order (the
// StatusNotifierItem pixmap format).
std::vector<std::uint8_t> app_icon_argb(int size);

// The same pixels as RGBA (GdkPixbuf and the notification hint).
std::vector<std::uint8_t> app_icon_rgba(int size);

}  // namespace ovik::platform
