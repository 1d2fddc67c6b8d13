#pragma once
// What the benchmarks share: a console reporter that keeps one figure per benchmark for the
// ratio lines printed after the run, and a start with interleaved repetitions.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::bench {

using Run = benchmark::BenchmarkReporter::Run;

inline bool is_median(const Run& r) { return r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"; }

// The median's real time per iteration, in the benchmark's own time unit.
inline std::optional<double> median_real_time(const Run& r) {
    if (!is_median(r)) return std::nullopt;
    return r.GetAdjustedRealTime();
}

// The median's real time per iteration in milliseconds, whatever the benchmark's time unit.
inline std::optional<double> median_ms(const Run& r) {
    if (!is_median(r)) return std::nullopt;
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
}

// The median's counter `name` (e.g. "bytes_per_second") in units of `unit`, where it has one.
inline std::function<std::optional<double>(const Run&)> median_counter(std::string name, double unit = 1) {
    return [name = std::move(name), unit](const Run& r) -> std::optional<double> {
        if (!is_median(r)) return std::nullopt;
        auto it = r.counters.find(name);
        if (it == r.counters.end()) return std::nullopt;
        return it->second.value / unit;
    };
}

// Prints as the console reporter does and keeps, by benchmark name, the figure that `figure`
// takes from a run (runs it gives nothing for are passed over).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using Figure = std::function<std::optional<double>(const Run&)>;

    explicit RatioReporter(Figure figure, OutputOptions options = OO_Defaults)
        : ConsoleReporter(options), figure_(std::move(figure)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (auto v = figure_(r)) figures[r.run_name.function_name] = *v;
    }

    std::optional<double> figure(const std::string& name) const {
        auto it = figures.find(name);
        if (it == figures.end()) return std::nullopt;
        return it->second;
    }

    std::map<std::string, double> figures;

private:
    Figure figure_;
};

// benchmark::Initialize with random interleaving of repetitions switched on (the command line
// can still switch it off): a drift in machine load then favours neither side of a ratio.
inline void initialize_interleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

}  // namespace ovik::bench
