#pragma once
// The median of repeated timings, for benchmarks that compare a call through the bridge with
// the library doing the same work in this process.
#include <algorithm>
#include <chrono>
#include <vector>

namespace ovik::bench {

// Runs `a` and `b` in turn `rounds` times (after a warm-up of each) and gives their median
// times in milliseconds.
template <class A, class B>
std::pair<double, double> interleaved_p50(int rounds, A&& a, B&& b) {
    using clock = std::chrono::steady_clock;
    a();
    b();
    std::vector<double> ta, tb;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock::now();
        a();
        auto t1 = clock::now();
        b();
        auto t2 = clock::now();
        ta.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        tb.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    return {median(ta), median(tb)};
}

}  // namespace ovik::bench
