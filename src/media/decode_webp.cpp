// WebP through libwebp: a still picture directly, an animated one through the animation
// decoder (its first frame on the full canvas).
#include <webp/decode.h>
#include <webp/demux.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "media/decode.hpp"

namespace ovik::media {

void decode_webp(ByteView bytes, RowSink& sink, const DecodeOptions& options) {
    WebPBitstreamFeatures features;
    // Reads only the header, so the size is known and checked before pixel memory is allocated.
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) throw Error("WebP: damaged header");
    // For an animation these are the canvas's sides.
    if (!pixel_buffer_fits(features.width, features.height, options.max_pixel_bytes))
        throw Error("picture too large to decode");
    const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
    const std::size_t stride = std::size_t{w} * 4;

    if (!features.has_animation) {
        std::vector<std::uint8_t> pixels(stride * h);
        // libwebp gets the buffer's size along with the stride and fails if the picture would not
        // fit.
        if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(), static_cast<int>(stride)))
            throw Error("WebP: damaged data");
        sink.begin(w, h, w, h);
        // Rows go out only after the whole picture has decoded, so the sink sees none of a damaged
        // one.
        for (std::uint32_t y = 0; y < h; ++y) sink.row(pixels.data() + stride * y);
        return;
    }

    WebPAnimDecoderOptions anim_options;
    WebPAnimDecoderOptionsInit(&anim_options);
    anim_options.color_mode = MODE_RGBA;
    // Decodes on the calling thread only.
    anim_options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &anim_options);
    if (!dec) throw Error("WebP: damaged animation");
    // Deletes the decoder on each way out, also when the sink throws. The frame below is the
    // decoder's own memory, so the rows must be handed on before this runs.
    struct Release {
        WebPAnimDecoder* d;
        ~Release() { WebPAnimDecoderDelete(d); }
    } release{dec};
    WebPAnimInfo info;
    // The limit check and the stride used w and h from the header. A different canvas would make
    // the row steps through frame wrong, so it is refused.
    if (!WebPAnimDecoderGetInfo(dec, &info) || info.canvas_width != w || info.canvas_height != h)
        throw Error("WebP: damaged animation");
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // The frame comes back already composed on the full canvas, so no offset is needed. The
    // timestamp is required by the call but not used.
    if (!WebPAnimDecoderGetNext(dec, &frame, &timestamp) || !frame) throw Error("WebP: damaged animation");
    sink.begin(w, h, w, h);
    for (std::uint32_t y = 0; y < h; ++y) sink.row(frame + stride * y);
}

}  // namespace ovik::media
