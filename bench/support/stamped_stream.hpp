#pragma once
// What the streamed-completion benchmarks share: when each event stamped with its send time
// ("ns":...) arrived, a curl write callback that notes it, and the loop that runs our route and
// a plain transfer of the same stream in alternating order.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::bench {

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Latencies of the stamped events in the pieces of a body, each piece arrived at `arrived`.
struct Arrivals {
    std::vector<double> latency_us;
    std::string partial;  // an event split across pieces
    int events = 0;

    void take(std::string_view piece, std::int64_t arrived) {
        partial.append(piece);
        std::size_t pos = 0;
        for (;;) {
            const auto end = partial.find("\n\n", pos);
            if (end == std::string::npos) break;
            const auto stamp = partial.find("\"ns\":", pos);
            if (stamp != std::string::npos && stamp < end) {
                const std::int64_t sent = std::strtoll(partial.c_str() + stamp + 5, nullptr, 10);
                latency_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
                ++events;
            }
            pos = end + 2;
        }
        partial.erase(0, pos);
    }
};

// A curl write callback: the piece goes to the Arrivals at `user`, noted as arrived now.
inline std::size_t arrivals_write(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Arrivals*>(user)->take(std::string_view(data, size * count), now_ns());
    return size * count;
}

// Every latency, the time spent and the events counted, ours and direct, over a benchmark's runs.
struct StreamSummary {
    std::vector<double> ours, direct;
    double ours_s = 0, direct_s = 0;
    int ours_events = 0, direct_events = 0;
};

// One iteration streams once through `ours` and once through `direct` (each returning its
// Arrivals), in alternating order; a stream short of `events` fails the benchmark.
template <class Ours, class Direct>
void stream_pair_runs(benchmark::State& state, StreamSummary& s, int events, Ours ours, Direct direct) {
    auto timed = [](auto& f, Arrivals& out) {
        const auto start = std::chrono::steady_clock::now();
        out = f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    bool ours_first = true;
    for (auto _ : state) {
        Arrivals mine, plain;
        double t_ours = 0, t_direct = 0;
        if (ours_first) {
            t_ours = timed(ours, mine);
            t_direct = timed(direct, plain);
        } else {
            t_direct = timed(direct, plain);
            t_ours = timed(ours, mine);
        }
        ours_first = !ours_first;
        if (mine.events != events || plain.events != events) state.SkipWithError("a stream lost events");
        s.ours.insert(s.ours.end(), mine.latency_us.begin(), mine.latency_us.end());
        s.direct.insert(s.direct.end(), plain.latency_us.begin(), plain.latency_us.end());
        s.ours_s += t_ours;
        s.direct_s += t_direct;
        s.ours_events += mine.events;
        s.direct_events += plain.events;
    }
}

}  // namespace ovik::bench
