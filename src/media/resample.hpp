#pragma once
// Our picture resampler, separable, on 8-bit RGBA with every channel (alpha included) filtered
// on its own and float intermediates; results are rounded and clamped to 0-255.
//   Area: each target pixel averages the source pixels it covers, with fractional weights at
//         its edges; along a side that grows it interpolates between neighbours (triangle).
//   Triangle: a linear filter with a support of one source pixel, widened by the reduction
//         factor when shrinking; weights are normalised.
// Rows may be fed one at a time (a RowSink), so a large picture need never be held whole.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/decode.hpp"

namespace ovik::media {

enum class Filter { Area, Triangle };

struct Size {
    std::uint32_t width = 0, height = 0;
};

struct ResampleAxis;

// Scales the rows it receives to the size `target` picks from the picture's own size.
class ScalingSink : public RowSink {
public:
    using TargetFn = std::function<Size(std::uint32_t full_width, std::uint32_t full_height)>;
    ScalingSink(Filter filter, TargetFn target);
    ~ScalingSink() override;

    void begin(std::uint32_t width, std::uint32_t height, std::uint32_t full_width,
               std::uint32_t full_height) override;
    void row(const std::uint8_t* rgba) override;
    // The scaled picture (complete once every row has arrived).
    Rgba take();

private:
    void emit_ready_rows(std::uint32_t last_row);

    Filter filter_;
    TargetFn target_;
    std::uint32_t src_w_ = 0, src_h_ = 0, rows_in_ = 0, rows_out_ = 0;
    std::unique_ptr<ResampleAxis> horizontal_, vertical_;
    std::vector<float> ring_;  // the last few source rows after the horizontal pass
    std::uint32_t ring_rows_ = 0;
    std::vector<float> line_;  // one source row as float
    std::vector<float> acc_;   // one target row being summed
    Rgba out_;
};

Rgba resize(const Rgba& src, std::uint32_t width, std::uint32_t height, Filter filter);

// Scales a sequence of same-sized pictures that differ little from one to the next (the
// canvases of an animation) to one size. Each call is told which source pixels changed since
// the call before and works out only the target pixels that depend on them, keeping every
// source row's horizontal pass; the bytes equal `resize` of the whole picture.
class FrameScaler {
public:
    FrameScaler(Filter filter, std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width,
                std::uint32_t height);
    ~FrameScaler();

    // `changed` holds one span per source row; the first call must name every pixel.
    const Rgba& scale(const Rgba& src, const std::vector<RowSpan>& changed);

private:
    std::unique_ptr<ResampleAxis> horizontal_, vertical_;
    // Per source column / row: the targets whose window weighs it, [lo, hi).
    std::vector<RowSpan> by_column_, by_row_;
    std::vector<float> passed_;     // every source row after the horizontal pass
    std::vector<float> line_;       // the changed part of one source row as float
    std::vector<RowSpan> pending_;  // per target row: the columns to work out again
    std::uint32_t src_w_, src_h_;
    Rgba out_;
};

}  // namespace ovik::media
