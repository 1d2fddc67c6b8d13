/*
 * Turns GIF, APNG and animated WebP into animated WebP no larger than a given side. Each
 * transcoder checks the limits, computes the output size with anim_output_size, and then feeds one
 * frame at a time through add_scaled into AnimWebpEncoder, which turns durations into timestamps.
 * Failures of the readers and the encoder are replaced by fixed sentences, so their own messages
 * do not come through. The two commands at the end run this work through run_blocking, with their
 * own size and quality settings.
 */
#include "media/bg_anim.hpp"

#include <webp/demux.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "media/apng.hpp"
#include "media/byte_order.hpp"
#include "media/encode.hpp"
#include "media/gif_frames.hpp"
#include "media/resample.hpp"

namespace ovik::media {

namespace {

// One text for all unreadable input, whichever reader or check gave up.
constexpr const char* kCorrupt = "Couldn't read that animation. It may be corrupt.";

[[noreturn]] void corrupt() { throw Error(kCorrupt); }

// The shared animated-WebP writer with this Part's settings (libwebp's default background,
// method 2, one encoder thread), its failures in the page's words, and the 20 ms frame floor.
class AnimWebpEncoder {
public:
    // The writer is held in an optional so that it can be built inside the try block, where its
    // failure is given the page's wording.
    AnimWebpEncoder(std::uint32_t width, std::uint32_t height, int loop_count, float quality) {
        try {
            writer_.emplace(width, height,
                            WebpAnimOptions{.quality = quality, .loop_count = loop_count, .background = 0xFFFFFFFFu,
                                            .method = 2, .thread_level = 1});
        } catch (const Error&) {
            throw Error("Couldn't start the encoder.");
        }
    }

    // A frame is written at its start time, then the clock moves on by its duration. Durations 0
    // and 50 put frames at 0 and 20, and finish() closes the animation at 70.
    void add(const Rgba& frame, std::uint32_t duration_ms) {
        try {
            writer_->add(frame, timestamp_);
        } catch (const Error&) {
            throw Error("Couldn't encode a frame.");
        }
        // The sum is made in 64 bits and capped at INT_MAX, so very long durations cannot overflow
        // the 32-bit timestamp.
        const std::int64_t step = duration_ms >= 21 ? duration_ms : 20;
        timestamp_ = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{timestamp_} + step, INT_MAX));
    }

    // timestamp_ is now the end of the last frame; without it the writer could not know how long
    // that frame lasts.
    std::vector<std::uint8_t> finish() {
        try {
            return writer_->finish(timestamp_);
        } catch (const Error&) {
            throw Error("Couldn't encode the animation.");
        }
    }

private:
    std::optional<WebpAnimWriter> writer_;
    std::int32_t timestamp_ = 0;
};

// Frames already at the output size skip the resampling pass. `duration` is in milliseconds.
void add_scaled(AnimWebpEncoder& enc, const Rgba& frame, std::uint32_t ow, std::uint32_t oh, std::uint32_t duration) {
    if (frame.width == ow && frame.height == oh) {
        enc.add(frame, duration);
        return;
    }
    enc.add(resize(frame, ow, oh, Filter::Triangle), duration);
}

std::string too_large(std::uint32_t w, std::uint32_t h) {
    return fmt::format("That animation is {}x{}. The limit is {}x{}.", w, h, kAnimMaxSide, kAnimMaxSide);
}

// The frame total is not known in advance, so the limit is enforced while reading. The WebP loop
// count is set to 0, which means endless, whatever the GIF says.
std::vector<std::uint8_t> gif_transcode(ByteView bytes, std::uint32_t longest, float quality) {
    std::optional<GifFrames> gif;
    try {
        gif.emplace(bytes);
    } catch (const Error&) {
        corrupt();
    }
    if (gif->width() > kAnimMaxSide || gif->height() > kAnimMaxSide) throw Error(too_large(gif->width(), gif->height()));
    if (gif->width() == 0 || gif->height() == 0) corrupt();
    const auto [ow, oh] = anim_output_size(gif->width(), gif->height(), longest);
    AnimWebpEncoder enc(ow, oh, 0, quality);
    std::uint32_t count = 0;
    for (;;) {
        if (count == kAnimMaxFrames) {
            // A 601st record of any kind, decodable or not, is over the limit.
            bool more = false;
            try {
                more = gif->next() != nullptr;
            } catch (const Error&) {
                more = true;
            }
            if (more)
                throw Error(fmt::format("That animation has more than {} frames. The limit is {}.", kAnimMaxFrames,
                                        kAnimMaxFrames));
            break;
        }
        const Rgba* frame = nullptr;
        std::uint32_t delay_cs = 0;
        try {
            frame = gif->next(&delay_cs);
        } catch (const Error&) {
            corrupt();
        }
        if (!frame) break;
        ++count;
        // GIF delays are in hundredths of a second: 5 becomes 50 ms, while 0 or 1 is raised to 20
        // ms by the encoder.
        add_scaled(enc, *frame, ow, oh, delay_cs * 10);
    }
    if (count == 0) corrupt();
    return enc.finish();
}

// Walks the chunks by hand up to acTL first, so an excessive declared frame count is refused
// before a reader is built.
std::vector<std::uint8_t> apng_transcode(ByteView bytes, std::uint32_t longest, float quality) {
    std::uint64_t u = 8;
    std::uint32_t declared = 0, plays = 0;
    for (;;) {
        // Covers the length and type read next. Each step adds at least 12 to a 64-bit offset, so
        // the walk ends even on damaged data.
        if (u + 8 > bytes.size()) corrupt();
        const std::uint32_t n = be32(bytes.data() + u);
        const std::uint8_t* type = bytes.data() + u + 4;
        // acTL must come before IDAT in an APNG; image data first means a plain, still PNG, which
        // is refused here.
        if (std::memcmp(type, "IDAT", 4) == 0) corrupt();
        if (std::memcmp(type, "acTL", 4) == 0) {
            // The body starts at u + 8 with the frame count, and the play count follows at u + 12,
            // hence 16 bytes.
            if (u + 16 > bytes.size()) corrupt();
            declared = be32(bytes.data() + u + 8);
            plays = be32(bytes.data() + u + 12);
            break;
        }
        u += std::uint64_t{n} + 12;
    }
    if (declared > kAnimMaxFrames)
        throw Error(fmt::format("That animation has {} frames. The limit is {}.", declared, kAnimMaxFrames));
    std::optional<ApngReader> reader;
    try {
        // The header is read without the pixel limit; the size message below is the limit.
        reader.emplace(bytes, UINT64_MAX, kAnimMaxFrames + 1);
    } catch (const Error&) {
        corrupt();
    }
    if (reader->width() > kAnimMaxSide || reader->height() > kAnimMaxSide)
        throw Error(too_large(reader->width(), reader->height()));
    const auto [ow, oh] = anim_output_size(reader->width(), reader->height(), longest);
    // Zero plays means endless in both formats and passes through. Larger counts are capped
    // because the encoder takes a signed int.
    AnimWebpEncoder enc(ow, oh, static_cast<int>(std::min<std::uint32_t>(plays, INT_MAX)), quality);
    std::uint32_t count = 0;
    for (;;) {
        const ApngFrameInfo* info = nullptr;
        // Uses the reader's own frame count, so the limit does not rest on the acTL value alone.
        if (count == kAnimMaxFrames && reader->frame_count() > kAnimMaxFrames)
            throw Error(fmt::format("That animation has more than {} frames. The limit is {}.", kAnimMaxFrames,
                                    kAnimMaxFrames));
        const Rgba* frame = nullptr;
        try {
            frame = reader->next(&info);
        } catch (const Error&) {
            corrupt();
        }
        if (!frame) break;
        ++count;
        // `info` is set by next() and is read only once a frame has come back.
        add_scaled(enc, *frame, ow, oh, apng_delay_ms(info->delay_num, info->delay_den));
    }
    if (count == 0) corrupt();
    return enc.finish();
}

}  // namespace

// With longest = 2048, 4000 x 3000 gives t = 0.512 and 2048 x 1536, while 100 x 50 keeps its size
// because t is capped at 1. A very thin side that rounds to 0 becomes 1.
std::pair<std::uint32_t, std::uint32_t> anim_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t longest) {
    const float t = std::min(1.0f, static_cast<float>(longest) / static_cast<float>(std::max(w, h)));
    auto side = [t](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(static_cast<float>(v) * t)));
    };
    return {side(w), side(h)};
}

std::vector<std::uint8_t> anim_transcode(ByteView bytes, std::uint32_t longest, float quality) {
    if (bytes.size() < 4) corrupt();
    // Anything else of 12 bytes or more goes to the APNG path, whose chunk walk rejects data
    // without an acTL chunk.
    if (std::memcmp(bytes.data(), "GIF8", 4) == 0) return gif_transcode(bytes, longest, quality);
    if (bytes.size() >= 12) return apng_transcode(bytes, longest, quality);
    corrupt();
}

std::vector<std::uint8_t> webp_anim_reencode(ByteView bytes, std::uint32_t longest, float quality) {
    int cw = 0, ch = 0;
    // The header alone gives the canvas size, so an oversized one is refused before the decoder is
    // created.
    if (!WebPGetInfo(bytes.data(), bytes.size(), &cw, &ch)) corrupt();
    if (cw > static_cast<int>(kAnimMaxSide) || ch > static_cast<int>(kAnimMaxSide))
        throw Error(fmt::format("That animation is {}x{}. Backgrounds can be up to {}x{}.", cw, ch, kAnimMaxSide,
                                kAnimMaxSide));
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) corrupt();
    options.color_mode = MODE_RGBA;
    options.use_threads = 1;
    // Only points at the caller's bytes, which must stay alive as long as the decoder.
    WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> dec(WebPAnimDecoderNew(&data, &options),
                                                                          WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width == 0 || info.canvas_height == 0) corrupt();
    if (info.frame_count > kAnimMaxFrames)
        throw Error(fmt::format("That animation has {} frames. Backgrounds can have up to {}.", info.frame_count,
                                kAnimMaxFrames));
    const auto [ow, oh] = anim_output_size(info.canvas_width, info.canvas_height, longest);
    AnimWebpEncoder enc(ow, oh, static_cast<int>(info.loop_count), quality);
    int previous_end = 0;
    Rgba frame;
    frame.width = info.canvas_width;
    frame.height = info.canvas_height;
    while (WebPAnimDecoderHasMoreFrames(dec.get())) {
        std::uint8_t* pixels = nullptr;
        int end = 0;
        if (!WebPAnimDecoderGetNext(dec.get(), &pixels, &end) || !pixels) corrupt();
        // The decoder owns `pixels` and reuses it on the next call, so the full canvas is copied;
        // assign() can reuse the frame's storage.
        frame.pixels.assign(pixels, pixels + std::size_t{info.canvas_width} * info.canvas_height * 4);
        // The decoder reports when a frame ends, not how long it lasts: ends of 40 and 100 give
        // durations of 40 and 60. The floor at 0 keeps a backward step from becoming a huge
        // unsigned value.
        const int duration = std::max(0, end - previous_end);
        previous_end = end;
        add_scaled(enc, frame, ow, oh, static_cast<std::uint32_t>(duration));
    }
    return enc.finish();
}

// Exactly kBackgroundMaxBytes still passes. The second result is returned whatever its size, so
// callers may get more than the limit.
std::vector<std::uint8_t> bg_reencode_with(ByteView bytes,
                                           const std::function<std::vector<std::uint8_t>(ByteView, float)>& encode) {
    auto first = encode(bytes, 85.0f);
    if (first.size() <= kBackgroundMaxBytes) return first;
    return encode(bytes, 70.0f);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<ipc::RawBytes> anim_to_webp_cmd(core::Runtime& rt, ipc::RawBytes body) {
    // The bytes are moved into the closure, so the blocking work owns them and does not depend on
    // `body`.
    auto work = rt.run_blocking([bytes = std::move(body.bytes)] {
        return ipc::RawBytes{anim_transcode(bytes, 2048, 90.0f)};
    });
    co_return co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<ipc::RawBytes> bg_anim_reencode(core::Runtime& rt, ipc::RawBytes body) {
    auto work = rt.run_blocking([bytes = std::move(body.bytes)] {
        // The side is fixed at 1920 here, while the quality is chosen by bg_reencode_with for each
        // attempt.
        return ipc::RawBytes{bg_reencode_with(bytes, [](ByteView b, float q) { return webp_anim_reencode(b, 1920, q); })};
    });
    co_return co_await std::move(work);
}

}  // namespace ovik::media
