/*
 * Paints the placeholder pixel by pixel from signed distances to its shapes, encodes it as WebP
 * and keeps the bytes for the life of the process. The drawing and encoding run on the first
 * request only; later callers share the result.
 */
#include "media/placeholder.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace ovik::media {
namespace {

// Coverage of a shape edge at signed distance `d` (negative inside), one pixel wide.
float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

// Folds the point into one quadrant and measures from the rectangle shrunk by `r`. For 600 x 900
// with r = 36, the centre has qx = -264 and qy = -414, giving -264 - 36 = -300, the distance to
// the nearest side.
float rounded_rect_distance(float x, float y, float w, float h, float r) {
    const float qx = std::abs(x - w / 2) - (w / 2 - r);
    const float qy = std::abs(y - h / 2) - (h / 2 - r);
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

// A card face: a dark rounded card with a lighter bust outline, transparent outside the card.
std::vector<std::uint8_t> draw() {
    const std::uint32_t w = kPlaceholderWidth, h = kPlaceholderHeight;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float fx = x + 0.5f, fy = y + 0.5f;
            const float t = fy / h;
            float r = 46 - 14 * t, g = 50 - 14 * t, b = 62 - 16 * t;
            // Head and shoulders.
            const float head = std::hypot(fx - 300, fy - 360) - 92;
            const float ex = (fx - 300) / 210, ey = (fy - 700) / 170;
            // An ellipse cut off flat at y = 800. Scaling by 170 makes the distance exact straight
            // up from the centre and approximate elsewhere, which is enough for a soft edge.
            const float shoulders = std::max((std::sqrt(ex * ex + ey * ey) - 1) * 170, fy - 800);
            const float figure = std::max(coverage(head), coverage(shoulders));
            r += (78 - r) * figure;
            g += (84 - g) * figure;
            b += (102 - b) * figure;
            const float a = coverage(rounded_rect_distance(fx, fy, float(w), float(h), 36));
            std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
            // Colours stay within 32 to 102, so rounding needs no clamp. They are not multiplied
            // by alpha, as the encoder expects.
            p[0] = static_cast<std::uint8_t>(r + 0.5f);
            p[1] = static_cast<std::uint8_t>(g + 0.5f);
            p[2] = static_cast<std::uint8_t>(b + 0.5f);
            p[3] = static_cast<std::uint8_t>(a * 255 + 0.5f);
        }
    }
    return px;
}

std::vector<std::uint8_t> encode() {
    const std::vector<std::uint8_t> px = draw();
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGBA(px.data(), kPlaceholderWidth, kPlaceholderHeight,
                                            kPlaceholderWidth * 4, 80.0f, &out);
    // Copied out because the library owns its buffer, which has to go back through `WebPFree`. A
    // failed encode reports size 0 and gives an empty vector.
    std::vector<std::uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

}  // namespace

const std::vector<std::uint8_t>& placeholder_picture() {
    // Initialisation of a local static is thread-safe: callers racing for the first picture wait
    // for one encode.
    static const std::vector<std::uint8_t> bytes = encode();
    return bytes;
}

}  // namespace ovik::media
