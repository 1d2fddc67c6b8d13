#include "media/resample.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/error.hpp"

namespace ovik::media {

// For each target index: the first source index and the normalised weights of the sources
// from there on.
struct ResampleAxis {
    std::vector<std::uint32_t> start, count, offset;
    std::vector<float> weights;
    std::uint32_t max_count = 0;

    void add(std::uint32_t first, const std::vector<double>& w) {
        // Trim zero weights at both ends so the window is as short as it can be.
        std::size_t lo = 0, hi = w.size();
        while (lo < hi && w[lo] <= 0.0) ++lo;
        while (hi > lo && w[hi - 1] <= 0.0) --hi;
        double sum = 0;
        for (std::size_t k = lo; k < hi; ++k) sum += w[k];
        start.push_back(first + static_cast<std::uint32_t>(lo));
        count.push_back(static_cast<std::uint32_t>(hi - lo));
        offset.push_back(static_cast<std::uint32_t>(weights.size()));
        for (std::size_t k = lo; k < hi; ++k) weights.push_back(static_cast<float>(w[k] / sum));
        max_count = std::max(max_count, static_cast<std::uint32_t>(hi - lo));
    }
};

namespace {

using Axis = ResampleAxis;

void triangle_axis(Axis& axis, std::uint32_t src, std::uint32_t dst) {
    const double scale = double(src) / dst;
    const double support = std::max(1.0, scale);
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto first = static_cast<std::int64_t>(std::floor(centre - support));
        const auto last = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t lo = std::max<std::int64_t>(first, 0);
        const std::int64_t hi = std::min<std::int64_t>(last, std::int64_t{src} - 1);
        w.clear();
        for (std::int64_t j = lo; j <= hi; ++j) w.push_back(std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / support)));
        axis.add(static_cast<std::uint32_t>(lo), w);
    }
}

void area_axis(Axis& axis, std::uint32_t src, std::uint32_t dst) {
    if (dst >= src) return triangle_axis(axis, src, dst);  // growing: interpolate
    const double scale = double(src) / dst;
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double lo = i * scale, hi = std::min<double>((i + 1) * scale, src);
        const auto first = static_cast<std::uint32_t>(std::floor(lo));
        const auto last = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(hi)), src);
        w.clear();
        for (std::uint32_t j = first; j < last; ++j) w.push_back(std::min<double>(hi, j + 1.0) - std::max<double>(lo, j));
        axis.add(first, w);
    }
}

std::unique_ptr<Axis> make_axis(Filter filter, std::uint32_t src, std::uint32_t dst) {
    auto axis = std::make_unique<Axis>();
    if (filter == Filter::Area) area_axis(*axis, src, dst);
    else triangle_axis(*axis, src, dst);
    return axis;
}

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

ScalingSink::ScalingSink(Filter filter, TargetFn target) : filter_(filter), target_(std::move(target)) {}
ScalingSink::~ScalingSink() = default;

void ScalingSink::begin(std::uint32_t width, std::uint32_t height, std::uint32_t full_width, std::uint32_t full_height) {
    const Size t = target_(full_width, full_height);
    if (t.width == 0 || t.height == 0 || width == 0 || height == 0) throw Error("nothing to scale");
    if (!pixel_buffer_fits(t.width, t.height)) throw Error("picture too large to decode");
    src_w_ = width;
    src_h_ = height;
    rows_in_ = rows_out_ = 0;
    horizontal_ = make_axis(filter_, width, t.width);
    vertical_ = make_axis(filter_, height, t.height);
    ring_rows_ = std::max<std::uint32_t>(vertical_->max_count, 1);
    ring_.assign(std::size_t{ring_rows_} * t.width * 4, 0.0f);
    line_.assign(std::size_t{width} * 4, 0.0f);
    acc_.assign(std::size_t{t.width} * 4, 0.0f);
    out_.width = t.width;
    out_.height = t.height;
    out_.pixels.assign(std::size_t{t.width} * t.height * 4, 0);
}

void ScalingSink::row(const std::uint8_t* rgba) {
    if (!horizontal_ || rows_in_ >= src_h_) return;
    const std::uint32_t dw = out_.width;
    for (std::size_t k = 0; k < line_.size(); ++k) line_[k] = rgba[k];
    float* dst = ring_.data() + std::size_t{rows_in_ % ring_rows_} * dw * 4;
    const ResampleAxis& h = *horizontal_;
    for (std::uint32_t i = 0; i < dw; ++i) {
        float acc[4] = {0, 0, 0, 0};
        const float* w = h.weights.data() + h.offset[i];
        const float* s = line_.data() + std::size_t{h.start[i]} * 4;
        for (std::uint32_t k = 0; k < h.count[i]; ++k, s += 4) {
            acc[0] += w[k] * s[0];
            acc[1] += w[k] * s[1];
            acc[2] += w[k] * s[2];
            acc[3] += w[k] * s[3];
        }
        std::copy(acc, acc + 4, dst + std::size_t{i} * 4);
    }
    emit_ready_rows(rows_in_);
    ++rows_in_;
}

void ScalingSink::emit_ready_rows(std::uint32_t last_row) {
    const ResampleAxis& v = *vertical_;
    const std::uint32_t dw = out_.width;
    while (rows_out_ < out_.height && v.start[rows_out_] + v.count[rows_out_] - 1 <= last_row) {
        const std::uint32_t i = rows_out_++;
        const float* w = v.weights.data() + v.offset[i];
        std::fill(acc_.begin(), acc_.end(), 0.0f);
        for (std::uint32_t k = 0; k < v.count[i]; ++k) {
            const float wk = w[k];
            const float* r = ring_.data() + std::size_t{(v.start[i] + k) % ring_rows_} * dw * 4;
            for (std::size_t x = 0; x < acc_.size(); ++x) acc_[x] += wk * r[x];
        }
        std::uint8_t* out = out_.pixels.data() + std::size_t{i} * dw * 4;
        for (std::size_t x = 0; x < acc_.size(); ++x) out[x] = to_byte(acc_[x]);
    }
}

Rgba ScalingSink::take() {
    if (rows_in_ < src_h_) throw Error("picture ended early");
    return std::move(out_);
}

Rgba resize(const Rgba& src, std::uint32_t width, std::uint32_t height, Filter filter) {
    ScalingSink sink(filter, [&](std::uint32_t, std::uint32_t) { return Size{width, height}; });
    sink.begin(src.width, src.height, src.width, src.height);
    const std::size_t stride = std::size_t{src.width} * 4;
    for (std::uint32_t y = 0; y < src.height; ++y) sink.row(src.pixels.data() + y * stride);
    return sink.take();
}

}  // namespace ovik::media
