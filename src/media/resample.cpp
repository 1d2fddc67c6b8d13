/*
 * Scales RGBA pictures with weight tables worked out beforehand, one per axis: a horizontal pass
 * into float rows, then a vertical weighted sum rounded to bytes. `ScalingSink` takes source rows
 * in order, through `begin`, one `row` per source row and `take`, and holds just the rows that the
 * vertical windows need. `FrameScaler` keeps the whole horizontal pass between calls and redoes
 * the parts touched by a change. Both use the same tables and sums in the same order, which is
 * what keeps their bytes equal.
 */
#include "media/resample.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/error.hpp"

namespace ovik::media {

// For each target index: the first source index and the normalised weights of the sources
// from there on.
struct ResampleAxis {
    // Parallel arrays indexed by target; `offset` is where that target's `count` weights begin in
    // the shared `weights`.
    std::vector<std::uint32_t> start, count, offset;
    std::vector<float> weights;
    // The widest window on the axis, which sets how many rows `ScalingSink` must keep.
    std::uint32_t max_count = 0;

    // Appends the next target, so calls must come in target order. `w` needs at least one positive
    // weight, since readers take start + count - 1 as the last source. Example: first = 2 with {0,
    // 1, 3, 0} stores start 3, count 2 and weights 0.25, 0.75.
    void add(std::uint32_t first, const std::vector<double>& w) {
        // Trim zero weights at both ends so the window is as short as it can be.
        std::size_t lo = 0, hi = w.size();
        while (lo < hi && w[lo] <= 0.0) ++lo;
        while (hi > lo && w[hi - 1] <= 0.0) --hi;
        // Dividing by the sum also makes up for the part of a window cut off at the picture's
        // border, so edges do not darken.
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

// Weights fall off linearly from the target's centre in source coordinates. Growing 2 to 4, target
// 1 has its centre at 0.75 and weighs the sources 0.75 and 0.25; target 0 at 0.25 reaches only
// source 0, whose weight becomes 1.
void triangle_axis(Axis& axis, std::uint32_t src, std::uint32_t dst) {
    const double scale = double(src) / dst;
    const double support = std::max(1.0, scale);
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * scale;
        // Signed, because a window near the left or top edge starts below zero before it is
        // clipped.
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
    // With equal sizes the triangle leaves a single source of weight 1 per target, so that axis is
    // copied unchanged.
    if (dst >= src) return triangle_axis(axis, src, dst);  // growing: interpolate
    const double scale = double(src) / dst;
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        // The target covers [lo, hi) in source pixels, and a source weighs as much as it overlaps.
        // Shrinking 3 to 2, target 0 covers [0, 1.5) with overlaps 1 and 0.5, stored as 2/3 and
        // 1/3.
        const double lo = i * scale, hi = std::min<double>((i + 1) * scale, src);
        const auto first = static_cast<std::uint32_t>(std::floor(lo));
        // The bound keeps rounding in `scale` from reaching past the last source.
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

// Four floats, one pixel's channels: each lane sees exactly the scalar float operations, in the
// same order, so the bytes equal a channel-by-channel loop. Loads and stores need no alignment.
typedef float F4 __attribute__((vector_size(16), aligned(4), may_alias));
typedef std::int32_t I4 __attribute__((vector_size(16), aligned(4), may_alias));

F4 load4(const float* p) { return *reinterpret_cast<const F4*>(p); }
void store4(float* p, F4 v) { *reinterpret_cast<F4*>(p) = v; }

// Rounds to the nearest byte, clamped to 0-255 (NaN gives 0), as `static_cast<uint8>(v + 0.5f)`
// inside the range.
void to_bytes(std::uint8_t* out, F4 v) {
    F4 t = v + 0.5f;
    // Clamping has to precede the integer conversion, which is undefined for floats out of range.
    t = t > 0.0f ? t : F4{} + 0.0f;
    t = t < 255.0f ? t : F4{} + 255.0f;
    const I4 i = __builtin_convertvector(t, I4);
    for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(i[c]);
}

// Target pixel `i` of one source row (`line`, as float) after the horizontal pass.
F4 horizontal_sum(const ResampleAxis& h, const float* line, std::uint32_t i) {
    F4 acc = {0, 0, 0, 0};
    const float* w = h.weights.data() + h.offset[i];
    const float* s = line + std::size_t{h.start[i]} * 4;
    for (std::uint32_t k = 0; k < h.count[i]; ++k, s += 4) acc += w[k] * load4(s);
    return acc;
}

}  // namespace

ScalingSink::ScalingSink(Filter filter, TargetFn target) : filter_(filter), target_(std::move(target)) {}
// Defined here, where `ResampleAxis` is complete; the header only declares it, and `unique_ptr`
// needs the full type to delete it.
ScalingSink::~ScalingSink() = default;

// `target_` decides from the picture's full size, while the tables are built for the width and
// height the rows will really have. Calling it again starts a new picture.
void ScalingSink::begin(std::uint32_t width, std::uint32_t height, std::uint32_t full_width, std::uint32_t full_height) {
    const Size t = target_(full_width, full_height);
    // Checked before the tables are built, since they divide by the target size.
    if (t.width == 0 || t.height == 0 || width == 0 || height == 0) throw Error("nothing to scale");
    if (!pixel_buffer_fits(t.width, t.height)) throw Error("picture too large to decode");
    src_w_ = width;
    src_h_ = height;
    rows_in_ = rows_out_ = 0;
    horizontal_ = make_axis(filter_, width, t.width);
    vertical_ = make_axis(filter_, height, t.height);
    // A target row never needs more consecutive source rows than the widest window, so a ring of
    // that many is enough.
    ring_rows_ = std::max<std::uint32_t>(vertical_->max_count, 1);
    ring_.assign(std::size_t{ring_rows_} * t.width * 4, 0.0f);
    line_.assign(std::size_t{width} * 4, 0.0f);
    acc_.assign(std::size_t{t.width} * 4, 0.0f);
    out_.width = t.width;
    out_.height = t.height;
    out_.pixels.assign(std::size_t{t.width} * t.height * 4, 0);
}

void ScalingSink::row(const std::uint8_t* rgba) {
    // Rows before `begin` or beyond the announced height are ignored.
    if (!horizontal_ || rows_in_ >= src_h_) return;
    const std::uint32_t dw = out_.width;
    for (std::size_t k = 0; k < line_.size(); ++k) line_[k] = rgba[k];
    // Source row r lives in slot r % ring_rows_: with 3 slots, row 5 replaces row 2.
    float* dst = ring_.data() + std::size_t{rows_in_ % ring_rows_} * dw * 4;
    const ResampleAxis& h = *horizontal_;
    for (std::uint32_t i = 0; i < dw; ++i) store4(dst + std::size_t{i} * 4, horizontal_sum(h, line_.data(), i));
    // Must run before the next row arrives, which may overwrite the oldest row a finished window
    // still needs.
    emit_ready_rows(rows_in_);
    ++rows_in_;
}

void ScalingSink::emit_ready_rows(std::uint32_t last_row) {
    const ResampleAxis& v = *vertical_;
    const std::size_t floats = std::size_t{out_.width} * 4;
    // Window ends never move backwards from one target row to the next, so the loop can stop at
    // the first one still waiting. When growing, one source row may complete several target rows.
    while (rows_out_ < out_.height && v.start[rows_out_] + v.count[rows_out_] - 1 <= last_row) {
        const std::uint32_t i = rows_out_++;
        const float* w = v.weights.data() + v.offset[i];
        const float* rows[64];
        const std::uint32_t n = v.count[i];
        std::uint8_t* out = out_.pixels.data() + std::size_t{i} * floats;
        if (n <= 64) {
            // Pixel by pixel over all the window's rows: the sum stays in registers.
            for (std::uint32_t k = 0; k < n; ++k) rows[k] = ring_.data() + std::size_t{(v.start[i] + k) % ring_rows_} * floats;
            for (std::size_t x = 0; x < floats; x += 4) {
                F4 acc = {0, 0, 0, 0};
                for (std::uint32_t k = 0; k < n; ++k) acc += w[k] * load4(rows[k] + x);
                to_bytes(out + x, acc);
            }
            continue;
        }
        // Windows of more than 64 rows, as in a Triangle reduction beyond about 32 times, are
        // summed row by row into `acc_`. The order of additions per channel is the same as above.
        std::fill(acc_.begin(), acc_.end(), 0.0f);
        for (std::uint32_t k = 0; k < n; ++k) {
            const float wk = w[k];
            const float* r = ring_.data() + std::size_t{(v.start[i] + k) % ring_rows_} * floats;
            for (std::size_t x = 0; x < floats; x += 4) store4(&acc_[x], load4(&acc_[x]) + wk * load4(r + x));
        }
        for (std::size_t x = 0; x < floats; x += 4) to_bytes(out + x, load4(&acc_[x]));
    }
}

Rgba ScalingSink::take() {
    // Windows are clipped to the source, so once the last source row is in, the last target row
    // has been written too.
    if (rows_in_ < src_h_) throw Error("picture ended early");
    return std::move(out_);
}

FrameScaler::FrameScaler(Filter filter, std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width,
                         std::uint32_t height)
    : src_w_(src_width), src_h_(src_height) {
    if (width == 0 || height == 0 || src_width == 0 || src_height == 0) throw Error("nothing to scale");
    if (!pixel_buffer_fits(width, height)) throw Error("picture too large to decode");
    horizontal_ = make_axis(filter, src_width, width);
    vertical_ = make_axis(filter, src_height, height);
    // Inverts a table: for a source, the span of targets that weigh it. With windows {0, 1} and
    // {1, 2}, source 1 maps to targets [0, 2).
    auto depends = [](const ResampleAxis& axis, std::uint32_t sources) {
        std::vector<RowSpan> by(sources);
        for (std::uint32_t i = 0; i < axis.start.size(); ++i)
            for (std::uint32_t k = 0; k < axis.count[i]; ++k) by[axis.start[i] + k].add(i, i + 1);
        return by;
    };
    by_column_ = depends(*horizontal_, src_width);
    by_row_ = depends(*vertical_, src_height);
    // The full source height is kept, not a ring, because a later frame may change one row and
    // still need its unchanged neighbours.
    passed_.assign(std::size_t{src_height} * width * 4, 0.0f);
    line_.assign(std::size_t{src_width} * 4, 0.0f);
    pending_.assign(height, RowSpan{});
    out_.width = width;
    out_.height = height;
    out_.pixels.assign(std::size_t{width} * height * 4, 0);
}

FrameScaler::~FrameScaler() = default;

const Rgba& FrameScaler::scale(const Rgba& src, const std::vector<RowSpan>& changed) {
    if (src.width != src_w_ || src.height != src_h_ || changed.size() != src_h_)
        throw Error("frame size differs from the scaler's");
    const std::uint32_t dw = out_.width;
    const std::size_t floats = std::size_t{dw} * 4;
    const ResampleAxis& h = *horizontal_;
    for (std::uint32_t r = 0; r < src_h_; ++r) {
        RowSpan targets;
        // Gathers the target columns that the changed pixels reach; the span may also take in
        // columns between them, which merely come out the same again.
        for (std::uint32_t x = changed[r].begin; x < std::min(changed[r].end, src_w_); ++x)
            targets.add(by_column_[x].begin, by_column_[x].end);
        if (targets.empty()) continue;
        // The same sums as a whole row's horizontal pass, over the targets that changed.
        const std::uint32_t first = h.start[targets.begin];
        // Starts and ends rise with the target index, so the first and last targets bound the
        // sources needed. Outside that range `line_` still holds older rows' values, which are not
        // read.
        const std::uint32_t last = h.start[targets.end - 1] + h.count[targets.end - 1];
        const std::uint8_t* rgba = src.pixels.data() + std::size_t{r} * src_w_ * 4;
        for (std::size_t k = std::size_t{first} * 4; k < std::size_t{last} * 4; ++k) line_[k] = rgba[k];
        float* dst = passed_.data() + std::size_t{r} * floats;
        for (std::uint32_t i = targets.begin; i < targets.end; ++i)
            store4(dst + std::size_t{i} * 4, horizontal_sum(h, line_.data(), i));
        // Target rows are only marked here and summed once below, after all the changed source
        // rows have been through the horizontal pass.
        for (std::uint32_t j = by_row_[r].begin; j < by_row_[r].end; ++j) pending_[j].add(targets.begin, targets.end);
    }
    const ResampleAxis& v = *vertical_;
    for (std::uint32_t j = 0; j < out_.height; ++j) {
        const RowSpan cols = pending_[j];
        if (cols.empty()) continue;
        // Cleared for the next call; columns not marked keep their bytes in `out_` from earlier
        // calls.
        pending_[j] = {};
        const float* w = v.weights.data() + v.offset[j];
        // Source rows lie in order in `passed_`, so a window is contiguous and needs no modulo.
        const float* rows = passed_.data() + std::size_t{v.start[j]} * floats;
        std::uint8_t* out = out_.pixels.data() + std::size_t{j} * floats;
        for (std::size_t x = std::size_t{cols.begin} * 4; x < std::size_t{cols.end} * 4; x += 4) {
            F4 acc = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < v.count[j]; ++k) acc += w[k] * load4(rows + k * floats + x);
            to_bytes(out + x, acc);
        }
    }
    // Refers to the scaler's own picture, which the next call changes in place; copy it to keep a
    // frame.
    return out_;
}

Rgba resize(const Rgba& src, std::uint32_t width, std::uint32_t height, Filter filter) {
    // The size is fixed by the caller, so the picture's own size is ignored.
    ScalingSink sink(filter, [&](std::uint32_t, std::uint32_t) { return Size{width, height}; });
    sink.begin(src.width, src.height, src.width, src.height);
    const std::size_t stride = std::size_t{src.width} * 4;
    for (std::uint32_t y = 0; y < src.height; ++y) sink.row(src.pixels.data() + y * stride);
    return sink.take();
}

}  // namespace ovik::media
