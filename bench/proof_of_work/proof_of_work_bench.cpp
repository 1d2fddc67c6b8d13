// Tries per second of the proof-of-work search on a 200-byte challenge, against hashing the
// whole message once per try with OpenSSL's one-shot SHA-256. Prints
// "proof_solve: X tries/s, one-shot: Y tries/s, ratio: Z (goal >= 2)".
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "app/bug_proof.hpp"
#include "support/bench_support.hpp"

namespace {

constexpr std::uint64_t kTries = 200'000;
const std::string kChallenge(200, 'q');

// bits 32 with few tries: the search runs every try and finds nothing.
void solve(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovik::app::proof_solve(kChallenge, 32, kTries));
    state.counters["tries_per_second"] = benchmark::Counter(double(kTries), benchmark::Counter::kIsIterationInvariantRate);
}

void one_shot(benchmark::State& state) {
    std::string message = kChallenge + ":";
    const std::size_t prefix = message.size();
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        for (std::uint64_t nonce = 0; nonce < kTries; ++nonce) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
            message.resize(prefix);
            message.append(digits, end);
            SHA256(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), digest);
            if (ovik::app::leading_zero_bits(digest) >= 32) break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.counters["tries_per_second"] = benchmark::Counter(double(kTries), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("proof_solve", solve)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("one_shot", one_shot)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_counter("tries_per_second"));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("proof_solve"), raw = reporter.figure("one_shot");
    if (ours && raw) std::printf("proof_solve: %.0f tries/s, one-shot: %.0f tries/s, ratio: %.2f (goal >= 2)\n", *ours, *raw, *ours / *raw);
    benchmark::Shutdown();
    return 0;
}
