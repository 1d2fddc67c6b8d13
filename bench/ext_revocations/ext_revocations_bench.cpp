// A 10,000-entry revocation list accepted (envelope, signature, payload rules) and looked up,
// against a plain nlohmann parse of the same payload. Prints "accept: X ms, parse: Y ms,
// ratio: Z" (parse time over ours; goal >= 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "extensions/registry/revocations.hpp"
#include "fakes/ext_packages.hpp"
#include "fakes/ext_registry.hpp"
#include "support/bench_support.hpp"

namespace {

// Serves both as the payload's issued_at and as the time given to revocations_parse, so the run
// does not depend on the machine's clock.
constexpr std::int64_t kNow = 1'700'000'000;

struct Fixture {
    ovik::fakes::FakeRegistry reg;
    std::string payload, body;
    Fixture() {
        nlohmann::json entries = nlohmann::json::array();
        for (int i = 0; i < 10000; ++i)
            // As many as fit the 1 MiB envelope: one in ten with a range instead of versions.
            if (i % 10 == 0)
                entries.push_back({{"id", "e" + std::to_string(i) + ".ex"},
                                   {"ranges", {{{"max", "1.0." + std::to_string(i % 7)}}}},
                                   {"reason", "bad " + std::to_string(i)}});
            else
                entries.push_back({{"id", "e" + std::to_string(i) + ".ex"},
                                   {"versions", {"1.0." + std::to_string(i % 7)}},
                                   {"reason", "bad " + std::to_string(i)}});
        // The payload is kept beside the envelope because the two benchmarks read different
        // strings: accept takes body, parse takes only this text. The kid must name the key that
        // signs below, so both use first_key().
        payload = nlohmann::json{{"type", "qelext-revocations"}, {"v", 1}, {"kid", reg.key_id(reg.first_key())},
                                 {"issued_at", kNow}, {"entries", entries}}
                      .dump();
        body = ovik::fakes::FakeRegistry::envelope(reg.first_key(), "qelext-revocations-v1\n", payload);
    }
};

// Built on the first call and shared from then on. main makes that call when it prints the size,
// so generating and signing the list falls outside both timings.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void accept(benchmark::State& state) {
    auto& f = fixture();
    const auto keys = f.reg.keys();
    for (auto _ : state) {
        const auto list = ovik::extensions::revocations_parse(ovik::core::as_bytes(f.body), keys, kNow, std::nullopt);
        // The id is that of the last entry. 9999 % 10 is 9, so it has versions rather than a
        // range, and 9999 % 7 is 3, so it lists "1.0.3". The id is therefore found while the
        // version asked for is not the one listed.
        benchmark::DoNotOptimize(ovik::extensions::revocation_reason(list, "e9999.ex", "2.1.0"));
    }
}

void parse(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.payload).size());
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("list: %zu bytes\n", fixture().body.size());
    // The names given here must match those passed to reporter.figure() below, or no figure is
    // found and the summary line is left out.
    benchmark::RegisterBenchmark("accept", accept)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    benchmark::RegisterBenchmark("parse", parse)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("accept"), raw = reporter.figure("parse");
    if (ours && raw) std::printf("accept: %.2f ms, parse: %.2f ms, ratio: %.2f (goal >= 0.5)\n", *ours, *raw, *raw / *ours);
    benchmark::Shutdown();
    return 0;
}
