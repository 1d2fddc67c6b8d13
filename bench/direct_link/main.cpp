// The direct link: records of 64 KiB and 1 MiB through a pair of links on loopback against the
// same frames over GnuTLS TLS 1.3 on a loopback TCP socket with the same cipher (goal: at least
// half its throughput), and the live push's save-to-peer latency (goal: a median within twice
// its floor, a loopback round trip, one small file written and flushed and one SQLCipher commit
// measured between the saves).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "direct_link/direct_link_bench.hpp"
#include "support/p50.hpp"
#include "support/percentile.hpp"

using namespace ovik;

namespace {

constexpr double kTurnMs = 25;
constexpr double kPushGoal = 2;
constexpr std::size_t kRoundBytes = std::size_t{64} << 20;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool ok = true;
    const char* part = std::getenv("OVIK_BENCH_PART");  // "link" or "push": only that half
    const std::string only = part ? part : "";
    if (only != "push") {
        core::Runtime rt(core::RuntimeOptions{2, 2});
        {
            bench::LinkPair link(rt);
            bench::TlsFloor tls(rt);
            for (const std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20}) {
                const auto record = bench::record_of(size);
                const std::size_t count = kRoundBytes / size;
                auto [ml, mt] = bench::interleaved_p50(
                    env_int("OVIK_BENCH_ROUNDS", 7), [&] { link.transfer(record, count); }, [&] { tls.transfer(record, count); });
                const double mib = static_cast<double>(kRoundBytes) / (1 << 20);
                const double ratio = mt / ml;
                std::printf("%zu KiB records, 64 MiB: direct link %.1f ms (%.0f MiB/s), TLS 1.3 over TCP (%s) %.1f ms (%.0f MiB/s), ratio: %.2f (floor 0.5)\n",
                            size >> 10, ml, mib / ml * 1e3, tls.cipher().c_str(), mt, mib / mt * 1e3, ratio);
                ok = ok && ratio >= 0.5;
            }
        }
        rt.shutdown();
    }

    if (only == "link") return ok ? 0 : 1;
    const auto run = bench::live_push_latencies(env_int("OVIK_BENCH_SAVES", 200));
    const auto& ms = run.latencies;
    const double p50 = bench::percentile(ms, 0.5), p90 = bench::percentile(ms, 0.9), p99 = bench::percentile(ms, 0.99);
    const double floor = bench::percentile(run.floor, 0.5);
    std::printf("live push, save to peer, %zu saves: p50 %.2f ms (%.2f turns), p90 %.2f ms, p99 %.2f ms (%.2f turns); floor (loopback round trip, small file written and flushed, SQLCipher commit) p50 %.2f ms; ratio of p50 to floor: %.2f (goal <= %.0f)\n",
                ms.size(), p50, p50 / kTurnMs, p90, p99, p99 / kTurnMs, floor, p50 / floor, kPushGoal);
    ok = ok && p50 <= kPushGoal * floor;
    return ok ? 0 : 1;
}
