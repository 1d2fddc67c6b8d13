// Animated art re-encoded as animated WebP, read back with libwebp's demuxer.
#include "media/bg_anim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "media/picture_fixtures.hpp"
#include "support/error_of.hpp"

namespace ovik::media {
namespace {

using test::Bytes;
using test::error_of;

// Every kind of unreadable input must give this one text, compared in full by the tests below.
const std::string kCorrupt = "Couldn't read that animation. It may be corrupt.";

// A zero w or h means the full screen's width or height. Delays are in hundredths of a second, so
// the default of 10 is 100 ms.
struct GifFrame {
    int x = 0, y = 0, w = 0, h = 0;
    int delay_cs = 10;
};

// A GIF89a with a NETSCAPE loop extension (when `loops` is set) and frames at given rectangles.
Bytes gif(int w, int h, const std::vector<GifFrame>& frames, std::optional<int> loops = std::nullopt) {
    // giflib reaches this buffer through UserData and appends on each write, so it has to outlive
    // the encoder.
    Bytes out;
    auto writer = [](GifFileType* g, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(g->UserData);
        o->insert(o->end(), data, data + n);
        // giflib takes any count other than n as a failed write.
        return n;
    };
    int err = 0;
    GifFileType* g = EGifOpen(&out, writer, &err);
    EGifSetGifVersion(g, true);
    GifColorType colours[2] = {{200, 10, 10}, {10, 10, 200}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(g, w, h, 1, 0, map);
    if (loops) {
        EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(g, 11, "NETSCAPE2.0");
        // Sub-block 1 carries the loop count, low byte first: 3 becomes {1, 3, 0}.
        const unsigned char sub[3] = {1, static_cast<unsigned char>(*loops & 0xff), static_cast<unsigned char>(*loops >> 8)};
        EGifPutExtensionBlock(g, 3, sub);
        EGifPutExtensionTrailer(g);
    }
    int n = 0;
    for (const auto& f : frames) {
        // The delay is stored low byte first: 300 would be 44, 1, as 300 = 256 + 44. This block
        // applies to the image that follows, so it has to be written before the image descriptor.
        const unsigned char gce[4] = {0, static_cast<unsigned char>(f.delay_cs & 0xff), static_cast<unsigned char>(f.delay_cs >> 8), 0};
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
        const int fw = f.w ? f.w : w, fh = f.h ? f.h : h;
        EGifPutImageDesc(g, f.x, f.y, fw, fh, false, nullptr);
        // Frames alternate between the two colours. Equal neighbours could be merged by the WebP
        // encoder, and the frame counts read back would then be too low.
        std::vector<GifPixelType> line(static_cast<std::size_t>(fw), static_cast<GifPixelType>(n++ % 2));
        for (int y = 0; y < fh; ++y) EGifPutLine(g, line.data(), fw);
    }
    // Closing writes the GIF trailer into `out`, so it must come before the return. It frees g,
    // but not `map`, of which giflib holds its own copy.
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

// `ends` holds the time at which each frame ends, counted in ms from the start, not each frame's
// length.
struct Info {
    std::uint32_t w = 0, h = 0, frames = 0, loops = 0;
    std::vector<int> ends;
};
Info read_back(const Bytes& webp) {
    Info info;
    WebPAnimDecoderOptions o;
    WebPAnimDecoderOptionsInit(&o);
    // Only points at the caller's bytes; they must stay alive until the decoder is deleted.
    const WebPData data{webp.data(), webp.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &o);
    // An unreadable result gives an Info of zeros, so the caller's comparison fails instead of the
    // program crashing.
    if (!dec) return info;
    WebPAnimInfo ai;
    WebPAnimDecoderGetInfo(dec, &ai);
    info = {ai.canvas_width, ai.canvas_height, ai.frame_count, ai.loop_count, {}};
    // Set by the decoder to its own canvas, so it is not freed here.
    std::uint8_t* buf = nullptr;
    int ts = 0;
    while (WebPAnimDecoderHasMoreFrames(dec) && WebPAnimDecoderGetNext(dec, &buf, &ts)) info.ends.push_back(ts);
    WebPAnimDecoderDelete(dec);
    return info;
}

// The settings used for card art in these tests: longest side 2048, quality 90.
Bytes card_art(const Bytes& in) { return anim_transcode(in, 2048, 90.0f); }

TEST(AnimToWebp, OutputSizes) {
    struct Case {
        std::uint32_t w, h, longest, ow, oh;
    };
    // Sizes only shrink: 300x200 stays as it is. For 3000x1000 at 1920, the height is 1000 * 1920
    // / 3000 = 640. For 5000x1 the height would be 0.4 and is held at 1, and 3x2 at 2 gives 1.33,
    // which becomes 1.
    for (const auto& c : std::vector<Case>{{4096, 4096, 2048, 2048, 2048}, {300, 200, 2048, 300, 200},
                                           {3000, 1000, 1920, 1920, 640}, {5000, 1, 2048, 2048, 1}, {3, 2, 2, 2, 1}}) {
        EXPECT_EQ(anim_output_size(c.w, c.h, c.longest), std::pair(c.ow, c.oh)) << c.w << "x" << c.h;
    }
    const Info small = read_back(card_art(gif(300, 200, {{}, {}})));
    EXPECT_EQ(std::pair(small.w, small.h), std::pair(300u, 200u));
    const Info big = read_back(card_art(gif(4096, 64, {{}, {}})));
    EXPECT_EQ(std::pair(big.w, big.h), std::pair(2048u, 32u));
    // The input limit is inclusive: 4096 passed just above, and one pixel more is refused with the
    // actual size in the message.
    EXPECT_EQ(error_of([&] { card_art(gif(4097, 10, {{}})); }), "That animation is 4097x10. The limit is 4096x4096.");
}

TEST(AnimToWebp, DelaysHaveA20msFloor) {
    // GIF delays are in hundredths: 0, 1 (10 ms), 2 (20 ms), and an APNG frame of 21 ms.
    const Info g = read_back(card_art(gif(8, 8, {{.delay_cs = 0}, {.delay_cs = 1}, {.delay_cs = 2}, {.delay_cs = 5}})));
    // Running sums of 20, 20, 20 and 50 ms: the first two delays are raised to the floor, the
    // third sits on it and the last is kept.
    EXPECT_EQ(g.ends, (std::vector<int>{20, 40, 60, 110}));
    // Far-apart colours, so that lossy encoding keeps every frame apart.
    const auto frame = test::solid(4, 4, 250, 0, 0);
    const auto other = test::solid(4, 4, 0, 0, 250);
    const Bytes apng = test::make_apng(4, 4, {{frame, 0, 0, 21, 1000}, {other, 0, 0, 1, 0}, {frame, 0, 0, 0, 1}});
    // 21/1000 s = 21 ms; 1/0 counts as 1/100 = 10 ms -> 20; 0 -> 20.
    EXPECT_EQ(read_back(card_art(apng)).ends, (std::vector<int>{21, 41, 61}));
}

TEST(AnimToWebp, LoopCounts) {
    // The GIF asks for 3 loops, but 0 comes out, which means endless in WebP.
    EXPECT_EQ(read_back(card_art(gif(8, 8, {{}, {}}, 3))).loops, 0u);  // GIF: always endless
    Bytes apng = test::make_apng(4, 4, {{test::solid(4, 4, 250, 0, 0)}, {test::solid(4, 4, 0, 0, 250)}});
    // num_plays is the acTL's second field: the 8 bytes after "acTL" are frames, plays.
    const auto at = std::search(apng.begin(), apng.end(), std::begin("acTL"), std::begin("acTL") + 4) - apng.begin();
    // The plays field is big-endian at offsets 8 to 11 from the tag, so its lowest byte is at +
    // 11. The chunk's CRC is not recomputed, so this test depends on the reader accepting the
    // edited chunk.
    apng[at + 11] = 3;
    EXPECT_EQ(read_back(card_art(apng)).loops, 3u);
}

TEST(AnimToWebp, FrameLimits) {
    // An APNG declares its frame count, so 601 is refused although only one frame is present. A
    // GIF has no such field; its frames have to be counted while reading, hence the different text
    // "more than 600".
    Bytes declared = test::make_apng(4, 4, {{test::solid(4, 4, 1, 2, 3)}}, 601);
    EXPECT_EQ(error_of([&] { card_art(declared); }), "That animation has 601 frames. The limit is 600.");
    std::vector<GifFrame> many(601, GifFrame{0, 0, 2, 2, 2});
    EXPECT_EQ(error_of([&] { card_art(gif(2, 2, many)); }), "That animation has more than 600 frames. The limit is 600.");
    // Exactly 600 frames are allowed, and all of them must come out again.
    many.pop_back();
    EXPECT_EQ(read_back(card_art(gif(2, 2, many))).frames, 600u);
}

TEST(AnimToWebp, RefusesWhatIsNotAnAnimation) {
    // A frame rectangle larger than, or outside, the logical screen is refused before it is read.
    const std::vector<Bytes> bad = {
        test::make_png(test::solid(4, 4, 1, 2, 3)),  // IDAT before any acTL
        gif(8, 8, {{0, 0, 4000, 4000}}),
        gif(8, 8, {{6, 6, 4, 4}}),
        test::make_apng(4, 4, {{test::solid(8, 8, 1, 2, 3)}}),  // fcTL larger than the canvas
        test::bytes_of("GIF"),
        test::bytes_of("RIFF....WEBP"),
    };
    // Each input fails for another reason but with the same text. In the third, a 4-pixel frame at
    // 6 reaches 10 on a screen of 8.
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(error_of([&] { card_art(bad[i]); }), kCorrupt) << i;
}

TEST(BgAnimReencode, SizeAndSecondPass) {
    const Info bg = read_back(webp_anim_reencode(test::make_anim_webp(3000, 1000, 2), 1920, 85.0f));
    EXPECT_EQ(std::pair(bg.w, bg.h), std::pair(1920u, 640u));
    EXPECT_EQ(bg.frames, 2u);
    EXPECT_EQ(error_of([&] { webp_anim_reencode(test::bytes_of("nope"), 1920, 85.0f); }), kCorrupt);

    // The size limit is inclusive: a first pass of exactly kBackgroundMaxBytes is kept, and one
    // byte more brings a second pass at quality 70.
    for (std::size_t first : {kBackgroundMaxBytes, kBackgroundMaxBytes + 1}) {
        std::vector<float> qualities;
        // Stands in for the encoder: it ignores the picture, notes the quality asked for and
        // returns zeros of a chosen length. Two recorded qualities at most show that no third pass
        // follows, even when the second result is bigger.
        const auto out = bg_reencode_with(test::bytes_of("x"), [&](ByteView, float q) {
            qualities.push_back(q);
            return Bytes(q == 85.0f ? first : 9'000'000, 0);
        });
        if (first == kBackgroundMaxBytes) {
            EXPECT_EQ(qualities, (std::vector<float>{85.0f}));
            EXPECT_EQ(out.size(), first);
        } else {
            EXPECT_EQ(qualities, (std::vector<float>{85.0f, 70.0f}));
            EXPECT_EQ(out.size(), 9'000'000u);  // the second outcome, still larger
        }
    }
}

TEST(AnimCommands, RunOnThePool) {
    core::Runtime rt(core::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
    auto out = boost::asio::co_spawn(rt.io_executor(), anim_to_webp_cmd(rt, ipc::RawBytes{gif(8, 8, {{}, {}})}),
                                     boost::asio::use_future)
                   .get();
    EXPECT_EQ(read_back(out.bytes).frames, 2u);
    // The coroutine's error is stored in the future and is thrown again by get() below.
    auto failing = boost::asio::co_spawn(rt.io_executor(), bg_anim_reencode(rt, ipc::RawBytes{test::bytes_of("x")}),
                                         boost::asio::use_future);
    EXPECT_EQ(error_of([&] { failing.get(); }), kCorrupt);
    rt.shutdown();
}

}  // namespace
}  // namespace ovik::media
