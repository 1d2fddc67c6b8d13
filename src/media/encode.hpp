#pragma once
// Encoders: PNG through libpng, animated WebP through libwebp's animation encoder.
#include <cstdint>
#include <vector>

#include "media/decode.hpp"

struct WebPAnimEncoder;

namespace ovik::media {

// An RGBA PNG with libpng's default compression and filters. Throws ovik::Error.
std::vector<std::uint8_t> encode_png(const Rgba& image);

struct WebpAnimOptions {
    float quality = 75.0f;  // lossy quality
    int loop_count = 0;     // 0: forever
    std::uint32_t background = 0;
    int method = -1;        // -1: libwebp's default
    int thread_level = -1;  // -1: libwebp's default
};

// Frames at start times in milliseconds; finish() takes the end time of the last frame.
class WebpAnimWriter {
public:
    WebpAnimWriter(std::uint32_t width, std::uint32_t height, const WebpAnimOptions& options);
    ~WebpAnimWriter();
    WebpAnimWriter(const WebpAnimWriter&) = delete;
    WebpAnimWriter& operator=(const WebpAnimWriter&) = delete;

    // `frame` must be width x height. Throws ovik::Error.
    void add(const Rgba& frame, std::int32_t start_ms);
    std::vector<std::uint8_t> finish(std::int32_t end_ms);

private:
    std::uint32_t width_, height_;
    WebpAnimOptions options_;
    WebPAnimEncoder* encoder_ = nullptr;
};

}  // namespace ovik::media
