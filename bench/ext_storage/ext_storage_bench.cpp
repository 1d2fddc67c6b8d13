// Extension storage writes and reads of 1 KiB values against what any sealed store must do
// with the same rows: seal with the vault key and a prepared SQLCipher upsert, then a prepared
// select and open. Prints "set+get: X us, baseline: Y us, ratio: Z" (baseline time over ours;
// goal >= 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/crypto.hpp"
#include "db/statement.hpp"
#include "extensions/ext_fixture.hpp"
#include "extensions/storage.hpp"
#include "support/bench_support.hpp"
#include "vault/crypto.hpp"

namespace {

namespace ext = ovik::extensions;

struct Fixture {
    ovik::test::ExtLibrary lib;
    // Two quotes around 1022 letters make 1024 bytes, and the quotes make the text a valid JSON
    // string.
    std::string value = "\"" + std::string(1022, 'v') + "\"";
    Fixture() { lib.install(lib.package()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void ours(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    for (auto _ : state) {
        // The keys cycle through 512 names, so iteration 512 writes "k0" again. The table stops
        // growing after the first cycle, and later writes replace existing rows. The baseline
        // cycles the same way with its own prefix.
        const std::string key = "k" + std::to_string(i++ % 512);
        ext::storage_set(f.lib.v.vault, f.lib.db, "test.ext", key, f.value, std::nullopt);
        benchmark::DoNotOptimize(ext::storage_get(f.lib.v.vault, f.lib.db, "test.ext", key, std::nullopt));
    }
}

void baseline(benchmark::State& state) {
    auto& f = fixture();
    int i = 0;
    for (auto _ : state) {
        const std::string key = "b" + std::to_string(i++ % 512);
        // Taken anew in each iteration and held to its end, so the baseline pays for the lock as
        // well as for sealing, both statements and opening.
        auto conn = f.lib.db.lock();
        const auto sealed = ovik::vault::seal_with_vault_key(f.lib.v.vault, ovik::core::as_bytes(f.value));
        auto up = conn->cached(
            "INSERT INTO ext_storage (ext_id, scope, key, size, value) VALUES ('bench', '', ?1, ?2, ?3) "
            "ON CONFLICT(ext_id, scope, key) DO UPDATE SET size=excluded.size, value=excluded.value");
        // Fills ?1 and ?2, leaving ?3 for the sealed blob. The size counts the key and the value
        // before sealing: "b7" with the 1024-byte value gives 1026.
        up->bind_all(key, static_cast<std::int64_t>(key.size() + f.value.size()));
        up->bind_blob(3, sealed);
        up->run();
        up->reset();
        auto sel = conn->cached("SELECT value FROM ext_storage WHERE ext_id='bench' AND scope='' AND key=?1");
        sel->bind(1, key);
        sel->step();
        // The blob is read and opened while the select still stands on its row.
        benchmark::DoNotOptimize(ovik::vault::open_with_vault_key(f.lib.v.vault, sel->get_blob(0)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("ext_storage", ours)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    benchmark::RegisterBenchmark("baseline", baseline)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto a = reporter.figure("ext_storage"), b = reporter.figure("baseline");
    // The figures are in milliseconds, so a value of 0.05 prints as 50.0 us. The ratio needs no
    // conversion.
    if (a && b) std::printf("set+get: %.1f us, baseline: %.1f us, ratio: %.2f (goal >= 0.5)\n", *a * 1e3, *b * 1e3, *b / *a);
    benchmark::Shutdown();
    return 0;
}
