#pragma once
// Percentiles of a run's timings, taken the same way in every benchmark.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace ovik::bench {

// The value below which a share `p` (0..1) of `v` lies; 0 for no values.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const auto at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

}  // namespace ovik::bench
