// GIF through giflib: the first frame, drawn at its place on the logical screen.
#include <gif_lib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "media/decode.hpp"

namespace ovik::media {
namespace {

// A read cursor over the input that giflib carries as UserData. offset never passes bytes.size(),
// because on_read advances it by at most what is left, so the subtraction there cannot wrap.
struct GifSource {
    ByteView bytes;
    std::size_t offset = 0;
};

// Near the end of the data this returns fewer bytes than asked for, or 0, and giflib takes such a
// short count as a read error. A negative length counts as 0.
int on_read(GifFileType* gif, GifByteType* out, int length) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    const std::size_t left = src->bytes.size() - src->offset;
    const std::size_t n = length < 0 ? 0 : std::min<std::size_t>(left, static_cast<std::size_t>(length));
    std::memcpy(out, src->bytes.data() + src->offset, n);
    src->offset += n;
    return static_cast<int>(n);
}

// Closes the decoder on each way out of decode_gif, including a throw from fail() or from the
// sink. The close error is dropped, since a destructor has nobody to report it to.
struct GifCloser {
    GifFileType* gif;
    ~GifCloser() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

// GifErrorString gives null for a code it does not know, hence the fallback text.
[[noreturn]] void fail(int code) {
    const char* text = GifErrorString(code);
    throw Error(std::string("GIF: ") + (text ? text : "damaged data"));
}

}  // namespace

void decode_gif(ByteView bytes, RowSink& sink, const DecodeOptions& options) {
    GifSource src{bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&src, on_read, &err);
    if (!gif) fail(err);
    GifCloser closer{gif};

    // -1 equals no colour index, so a picture without a transparent colour needs no second flag.
    int transparent = -1;  // from the graphic control extension before the first image
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) throw Error("GIF: no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(gif->Error);
            // block[0] is the length of the block and its data starts at block[1]. Bit 0 of the
            // flags in block[1] says whether the index in block[4] counts: the bytes 4, 1, 10, 0,
            // 7 make index 7 transparent.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 0x01)) transparent = block[4];
            // The remaining sub-blocks must be read up to the null block, or the next record type
            // would be read from the middle of this extension.
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(gif->Error);
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif->Error);
        break;
    }

    const GifImageDesc& desc = gif->Image;
    // A logical screen with a zero side takes that side from the image itself.
    std::uint32_t cw = gif->SWidth > 0 ? gif->SWidth : desc.Width;
    std::uint32_t ch = gif->SHeight > 0 ? gif->SHeight : desc.Height;
    // The second test bounds the line buffer: the image may be wider than the screen, so the
    // canvas test alone does not cover it.
    if (!pixel_buffer_fits(cw, ch, options.max_pixel_bytes) || !pixel_buffer_fits(desc.Width, 1, options.max_pixel_bytes))
        throw Error("picture too large to decode");
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Width <= 0 || desc.Height <= 0) throw Error("GIF: no colour table");

    // Zero bytes are transparent black, so what the image does not cover, or leaves transparent,
    // stays see-through.
    std::vector<std::uint8_t> canvas(std::size_t{cw} * ch * 4, 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Moves line y to its place on the canvas and clips it there. With a canvas 10 wide, Left 8
    // and an image 4 wide, x = 0 and 1 land in columns 8 and 9, and x = 2 and 3 are dropped.
    auto put_line = [&](int y) {
        const long cy = desc.Top + y;
        if (cy < 0 || cy >= static_cast<long>(ch)) return;
        for (int x = 0; x < desc.Width; ++x) {
            const long cx = desc.Left + x;
            if (cx < 0 || cx >= static_cast<long>(cw)) continue;
            const int index = line[static_cast<std::size_t>(x)];
            if (index == transparent || index >= map->ColorCount) continue;
            const GifColorType& c = map->Colors[index];
            std::uint8_t* p = canvas.data() + (std::size_t(cy) * cw + std::size_t(cx)) * 4;
            p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
        }
    };
    if (desc.Interlace) {
        // Interlaced lines arrive in four passes. For a height of 10 they are 0, 8, then 4, then
        // 2, 6, then 1, 3, 5, 7, 9.
        static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < desc.Height; y += step[pass]) {
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) fail(gif->Error);
                put_line(y);
            }
    } else {
        for (int y = 0; y < desc.Height; ++y) {
            if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) fail(gif->Error);
            put_line(y);
        }
    }
    // The sink first hears of the picture here, after all lines are decoded, so damaged line data
    // throws before any row goes out.
    sink.begin(cw, ch, cw, ch);
    for (std::uint32_t y = 0; y < ch; ++y) sink.row(canvas.data() + std::size_t{y} * cw * 4);
}

}  // namespace ovik::media
