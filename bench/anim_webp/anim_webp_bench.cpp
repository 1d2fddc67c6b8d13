// Animated WebP re-encoding against Debian's gif2webp on the same file in the same run:
//   gif120:  anim_to_webp_cmd's work on a 120-frame 1024 x 1024 GIF vs. `gif2webp -lossy -q 90 -m 2`
//            (a whole process, best of 3; the goal is a ratio of at most 1.3);
//   apng60:  the same work on a 60-frame 640 x 480 APNG, its time printed beside.
// Prints "anim gif120: X ms, gif2webp: Y ms, ratio: Z" and "anim apng60: X ms".
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "media/bg_anim.hpp"
#include "media/picture_fixtures.hpp"
#include "support/bench_support.hpp"

namespace {

using ovik::test::Bytes;

// A moving disc over a palette gradient: every frame differs, as an animation's do.
const Bytes& gif120() {
    static const Bytes bytes = [] {
        constexpr int w = 1024, h = 1024, frames = 120;
        Bytes out;
        auto writer = [](GifFileType* g, const GifByteType* data, int n) {
            auto* o = static_cast<Bytes*>(g->UserData);
            o->insert(o->end(), data, data + n);
            return n;
        };
        int err = 0;
        GifFileType* g = EGifOpen(&out, writer, &err);
        EGifSetGifVersion(g, true);
        GifColorType colours[256];
        for (int i = 0; i < 256; ++i)
            colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i), static_cast<GifByteType>((i * 7) & 255)};
        ColorMapObject* map = GifMakeMapObject(256, colours);
        EGifPutScreenDesc(g, w, h, 8, 0, map);
        std::vector<GifPixelType> line(w);
        for (int f = 0; f < frames; ++f) {
            const unsigned char gce[4] = {0, 4, 0, 0};
            EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
            EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
            const int cx = 100 + f * 7, cy = 512;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < 120 * 120;
                    line[x] = static_cast<GifPixelType>(disc ? 250 : ((x + y) / 8) & 0xff);
                }
                EGifPutLine(g, line.data(), w);
            }
        }
        EGifCloseFile(g, &err);
        GifFreeMapObject(map);
        return out;
    }();
    return bytes;
}

const Bytes& apng60() {
    static const Bytes bytes = [] {
        std::vector<ovik::test::ApngFrame> frames;
        for (int f = 0; f < 60; ++f) {
            auto img = ovik::test::gradient(640, 480);
            for (int y = 190; y < 290; ++y)
                for (int x = 60 + f * 9; x < 160 + f * 9 && x < 640; ++x) {
                    std::uint8_t* p = img.pixels.data() + (std::size_t(y) * 640 + std::size_t(x)) * 4;
                    p[0] = 250, p[1] = 220, p[2] = 30;
                }
            frames.push_back({std::move(img), 0, 0, 1, 25});
        }
        return ovik::test::make_apng(640, 480, frames);
    }();
    return bytes;
}

void BM_Gif120(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovik::media::anim_transcode(gif120(), 2048, 90.0f).data());
}
void BM_Apng60(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovik::media::anim_transcode(apng60(), 2048, 90.0f).data());
}
BENCHMARK(BM_Gif120)->Name("anim/gif120")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Apng60)->Name("anim/apng60")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// gif2webp on the same GIF, best of 3 whole-process runs, in milliseconds; -1 when it is missing.
double gif2webp_ms() {
    char dir[] = "/tmp/anim-bench-XXXXXX";
    if (!::mkdtemp(dir)) return -1;
    const std::string in = std::string(dir) + "/in.gif", out = std::string(dir) + "/out.webp";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(gif120().data()),
                                              static_cast<std::streamsize>(gif120().size()));
    const std::string cmd = "gif2webp -lossy -q 90 -m 2 -quiet '" + in + "' -o '" + out + "' >/dev/null 2>&1";
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) break;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (best < 0 || ms < best) best = ms;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    ::rmdir(dir);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms);
    (void)gif120();
    (void)apng60();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double baseline = gif2webp_ms();
    if (const auto ours = reporter.figure("anim/gif120"); ours && baseline > 0)
        std::printf("anim gif120: %.1f ms, gif2webp: %.1f ms, ratio: %.2f\n", *ours, baseline, *ours / baseline);
    else
        std::printf("gif2webp: not available, no comparison\n");
    if (const auto apng = reporter.figure("anim/apng60")) std::printf("anim apng60: %.1f ms\n", *apng);
    benchmark::Shutdown();
    return 0;
}
