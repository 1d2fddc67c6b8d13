/*
 * Decodes a GIF held in memory frame by frame through giflib, composing each frame onto one RGBA
 * canvas. giflib pulls its input through a read callback that advances an offset in the object's
 * source. Each call to next reads records up to an image, applies the previous frame's disposal,
 * draws the new pixels and remembers its own disposal for the following call. Frames therefore
 * come strictly in file order.
 */
#include "media/gif_frames.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ovik::media {

// Near the end it hands over fewer bytes than asked for, which giflib reports as a read failure.
// The offset never passes the end, so `left` cannot wrap.
int gif_frames_read(GifFileType* gif, GifByteType* out, int length) {
    auto* src = static_cast<GifFrames::Source*>(gif->UserData);
    const std::size_t left = src->bytes.size() - src->offset;
    const std::size_t n = length < 0 ? 0 : std::min<std::size_t>(left, static_cast<std::size_t>(length));
    std::memcpy(out, src->bytes.data() + src->offset, n);
    src->offset += n;
    return static_cast<int>(n);
}

namespace {

[[noreturn]] void fail(int code) {
    const char* text = GifErrorString(code);
    throw Error(std::string("GIF: ") + (text ? text : "damaged data"));
}

}  // namespace

GifFrames::GifFrames(ByteView bytes) {
    source_.bytes = bytes;
    int err = 0;
    // giflib keeps the pointer: the source lives in this object, which is not copied.
    gif_ = DGifOpen(&source_, gif_frames_read, &err);
    if (!gif_) fail(err);
    width_ = gif_->SWidth > 0 ? static_cast<std::uint32_t>(gif_->SWidth) : 0;
    height_ = gif_->SHeight > 0 ? static_cast<std::uint32_t>(gif_->SHeight) : 0;
}

GifFrames::~GifFrames() {
    int err = 0;
    if (gif_) DGifCloseFile(gif_, &err);
}

// Returns the shared canvas, which the next call draws over: copy it to keep a frame. Null means
// the end of the file; damaged data throws.
const Rgba* GifFrames::next(std::uint32_t* delay_cs) {
    int transparent = -1;
    int dispose = 0;
    std::uint32_t delay = 0;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif_, &type) == GIF_ERROR) fail(gif_->Error);
        if (type == TERMINATE_RECORD_TYPE) return nullptr;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) fail(gif_->Error);
            // block[0] is the block's length; then come the flags, the delay with its low byte
            // first, and the transparent index. Flags 0x09 mean disposal 2 with transparency, and
            // delay bytes 0x0A 0x00 mean 10 hundredths of a second.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                dispose = (block[1] >> 2) & 0x07;
                delay = static_cast<std::uint32_t>(block[2]) | (static_cast<std::uint32_t>(block[3]) << 8);
                if (block[1] & 0x01) transparent = block[4];
            }
            // The remaining sub-blocks must be read, or the next record type would be taken from
            // the middle of the extension.
            while (block)
                if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) fail(gif_->Error);
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif_) == GIF_ERROR) fail(gif_->Error);
    const GifImageDesc& d = gif_->Image;
    // The rectangle must lie on the logical screen: refused before its line buffer is made.
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0 ||
        static_cast<std::uint64_t>(d.Left) + static_cast<std::uint64_t>(d.Width) > width_ ||
        static_cast<std::uint64_t>(d.Top) + static_cast<std::uint64_t>(d.Height) > height_)
        throw Error("GIF: a frame lies outside the logical screen");
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif_->SColorMap;
    if (!map) throw Error("GIF: no colour table");

    const std::size_t stride = std::size_t{width_} * 4;
    // Disposal of the previous frame happens only now, because the caller was still using the
    // canvas: 2 clears that frame's rectangle to transparent, 3 brings back the saved picture,
    // other values leave it.
    if (canvas_.pixels.empty()) {
        canvas_.width = width_;
        canvas_.height = height_;
        canvas_.pixels.assign(stride * height_, 0);
    } else if (dispose_ == 2) {
        for (long y = top_; y < top_ + h_; ++y)
            std::memset(&canvas_.pixels[std::size_t(y) * stride + std::size_t(left_) * 4], 0, std::size_t(w_) * 4);
    } else if (dispose_ == 3 && !saved_.empty()) {
        canvas_.pixels = saved_;
    }
    // Saved before drawing, so that the next call can undo this frame.
    if (dispose == 3) saved_ = canvas_.pixels;
    dispose_ = dispose;
    left_ = d.Left, top_ = d.Top, w_ = d.Width, h_ = d.Height;

    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    auto put_line = [&](int y) {
        std::uint8_t* row = &canvas_.pixels[std::size_t(d.Top + y) * stride + std::size_t(d.Left) * 4];
        for (int x = 0; x < d.Width; ++x) {
            const int index = line[static_cast<std::size_t>(x)];
            // Skipped pixels keep what the canvas already shows.
            if (index == transparent || index >= map->ColorCount) continue;
            const GifColorType& c = map->Colors[index];
            std::uint8_t* p = row + std::size_t(x) * 4;
            p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
        }
    };
    if (d.Interlace) {
        // Interlaced rows arrive in four passes: a height of 10 gives 0, 8, then 4, then 2, 6,
        // then 1, 3, 5, 7, 9.
        static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < d.Height; y += step[pass]) {
                if (DGifGetLine(gif_, line.data(), d.Width) == GIF_ERROR) fail(gif_->Error);
                put_line(y);
            }
    } else {
        for (int y = 0; y < d.Height; ++y) {
            if (DGifGetLine(gif_, line.data(), d.Width) == GIF_ERROR) fail(gif_->Error);
            put_line(y);
        }
    }
    if (delay_cs) *delay_cs = delay;
    return &canvas_;
}

}  // namespace ovik::media
