/*
 * Computes the icon pixel by pixel, a disc with a tail and three dots, all scaled from the size,
 * first as ARGB and then reordered to RGBA.
 */
#include "platform/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace ovik::platform {

std::vector<std::uint8_t> app_icon_argb(int size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
    const double c = size / 2.0, r = size * 0.42;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Pixels are sampled at their centres. At size 100 the disc has radius 42 around (50,
            // 45), a little above the middle.
            const double dx = x + 0.5 - c, dy = y + 0.5 - c * 0.9;
            const double d = std::sqrt(dx * dx + dy * dy);
            // The bubble's tail: a small triangle below-left of the disc.
            const double tx = x + 0.5 - size * 0.28, ty = y + 0.5 - size * 0.78;
            const bool tail = ty >= 0 && ty < size * 0.18 && tx >= 0 && tx < size * 0.18 - ty;
            // Softens the rim over one pixel: at d = r alpha is 0.5, half a pixel further in it is
            // 1, half a pixel out 0.
            double alpha = std::clamp(r - d + 0.5, 0.0, 1.0);
            if (tail) alpha = 1.0;
            if (alpha <= 0) continue;
            // Three dots inside the bubble, in white.
            bool dot = false;
            for (int i = -1; i <= 1; ++i) {
                const double ddx = x + 0.5 - (c + i * size * 0.18), ddy = y + 0.5 - c * 0.9;
                if (ddx * ddx + ddy * ddy <= (size * 0.06) * (size * 0.06)) dot = true;
            }
            auto* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
            // The colour bytes are not premultiplied by alpha.
            p[0] = static_cast<std::uint8_t>(alpha * 255);
            p[1] = dot ? 255 : 0x2b;
            p[2] = dot ? 255 : 0x7a;
            p[3] = dot ? 255 : 0xd9;
        }
    }
    return out;
}

std::vector<std::uint8_t> app_icon_rgba(int size) {
    auto pixels = app_icon_argb(size);
    // Moves alpha from first to last: A R G B becomes R G B A.
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::rotate(&pixels[i], &pixels[i + 1], &pixels[i + 4]);
    return pixels;
}

}  // namespace ovik::platform
