#pragma once
// The frames of an animated GIF, one at a time, each composed onto the full logical screen with
// the GIF89a disposal rules (straight RGBA). A frame whose rectangle is empty or leaves the
// logical screen is refused before anything is allocated for it.
#include <cstdint>
#include <memory>

#include "media/decode.hpp"

struct GifFileType;

namespace ovik::media {

class GifFrames {
public:
    // Reads the header. Throws ovik::Error when it does not read.
    explicit GifFrames(ByteView bytes);
    ~GifFrames();
    GifFrames(const GifFrames&) = delete;
    GifFrames& operator=(const GifFrames&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // The canvas after the next frame and that frame's delay in hundredths of a second, or
    // nothing after the last frame. Throws ovik::Error when a frame does not decode.
    const Rgba* next(std::uint32_t* delay_cs = nullptr);

private:
    struct Source {
        ByteView bytes;
        std::size_t offset = 0;
    };
    friend int gif_frames_read(GifFileType*, unsigned char*, int);
    Source source_;
    GifFileType* gif_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
    Rgba canvas_;
    std::vector<std::uint8_t> saved_;
    // What the previous frame leaves behind: 2 clears its rectangle, 3 restores the canvas.
    int dispose_ = 0;
    long left_ = 0, top_ = 0, w_ = 0, h_ = 0;
};

}  // namespace ovik::media
