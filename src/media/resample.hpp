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

}  // namespace ovik::media
