// Package validation of a 2 MiB, 64-entry package against what any validator must do on the
// same bytes: libzip inflating every entry, one SHA-256 pass and one Ed25519 verify. Prints
// "validate: X ms, baseline: Y ms, ratio: Z" (baseline time over ours; goal >= 0.7).
#include <benchmark/benchmark.h>

#include <zip.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/crypto.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "extensions/ed25519.hpp"
#include "extensions/package.hpp"
#include "fakes/ext_packages.hpp"
#include "support/bench_support.hpp"

namespace {

// Holds one signed package along with the separate pieces, signature and signed message, that the
// baseline needs to repeat the verification without parsing the package.
struct Fixture {
    ovik::fakes::SigningKey key;
    std::string zip;
    std::string signature;
    std::string message;
    Fixture() {
        std::map<std::string, std::string> extra;
        // 61 assets, half random and half repetitive, beside manifest, script and signature.
        for (int i = 0; i < 61; ++i) {
            std::string data(32000, 'a' + i % 26);
            // Of each 32000 bytes the first 16000 become random and hardly compress, while the
            // rest stay one repeated letter and shrink to almost nothing. The 61 assets come to
            // 1,952,000 bytes unpacked.
            ovik::core::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size() / 2));
            extra["assets/a" + std::to_string(i) + ".png"] = std::move(data);
        }
        const auto files = ovik::fakes::package_files(key, ovik::fakes::manifest_for(key), extra);
        zip = ovik::fakes::package_zip(files);
        // Signature, message and zip all derive from the same files map. Changing files between
        // these steps would leave the signature not matching the package.
        signature = key.sign(ovik::fakes::signed_message(files));
        message = ovik::fakes::signed_message(files);
    }
};

// Built on the first call and kept until the program ends. main makes that call when it prints the
// size, so building the package falls outside the timings, and views into its strings stay valid.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void validate(benchmark::State& state) {
    const auto bytes = ovik::core::as_bytes(fixture().zip);
    for (auto _ : state) {
        auto pkg = ovik::extensions::package_validate(bytes);
        benchmark::DoNotOptimize(pkg.files.size());
    }
}

// Does the bare work in each pass: inflate every entry, hash the whole zip once and verify one
// signature. The key copy and the read buffer are set up before the loop, so they are not timed.
void baseline(benchmark::State& state) {
    auto& f = fixture();
    const auto bytes = ovik::core::as_bytes(f.zip);
    std::array<std::uint8_t, 32> key{};
    const std::string raw = f.key.public_raw();
    std::copy(raw.begin(), raw.end(), key.begin());
    std::vector<std::uint8_t> buf(65536);
    for (auto _ : state) {
        zip_error_t err;
        zip_error_init(&err);
        // The 0 tells libzip not to free the bytes, which belong to the fixture and are used again
        // in the next pass.
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
        zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
        const auto n = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
            // Reads until the entry ends (0) or fails (negative). The contents are dropped, since
            // only the inflating counts.
            while (zip_fread(file, buf.data(), buf.size()) > 0) {
            }
            zip_fclose(file);
        }
        // Closes the archive without writing anything and releases the source with it, so each
        // pass opens it afresh.
        zip_discard(za);
        benchmark::DoNotOptimize(ovik::core::sha256(bytes));
        benchmark::DoNotOptimize(ovik::extensions::ed25519_verify(key, ovik::core::as_bytes(f.signature),
                                                                  ovik::core::as_bytes(f.message)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("package: %zu bytes\n", fixture().zip.size());
    // The names given here are the ones reporter.figure() looks up below, so they must change
    // together.
    benchmark::RegisterBenchmark("validate", validate)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    benchmark::RegisterBenchmark("baseline", baseline)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("validate"), raw = reporter.figure("baseline");
    // Prints only when both figures exist. Baseline time is divided by ours, so 7 ms against 10 ms
    // gives 0.70, and higher is better.
    if (ours && raw) std::printf("validate: %.2f ms, baseline: %.2f ms, ratio: %.2f (goal >= 0.7)\n", *ours, *raw, *raw / *ours);
    benchmark::Shutdown();
    return 0;
}
