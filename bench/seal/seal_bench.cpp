// Sealed-blob throughput against hand-written OpenSSL AES-256-GCM on the same buffers, on the
// road large documents take (no sink, an output that is not zero-filled first).
// The baseline does what any sealer must: draw a nonce, allocate the output (left
// uninitialised), encrypt in one EVP call and append the tag; opening allocates the plaintext
// and checks the tag. Prints "seal 1MiB: X MB/s, raw: Y MB/s, ratio: Z" per size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/random.hpp"
#include "support/bench_support.hpp"
#include "vault/crypto.hpp"

namespace {

using ovik::core::Bytes;
using ovik::vault::Key;

struct Size {
    const char* label;
    std::size_t bytes;
};
constexpr Size kSizes[] = {{"1KiB", 1024}, {"1MiB", 1024 * 1024}, {"8MiB", 8 * 1024 * 1024}, {"64MiB", 64 * 1024 * 1024}};

// One size's inputs: `sealed` is `plain` sealed under `key`, so both opening benchmarks read the
// same blob.
struct Buffers {
    Key key{};
    Bytes plain;
    Bytes sealed;
};

// The first call for a size fills its entry and later calls reuse it, so the four benchmarks of
// one size work on identical bytes. Map nodes don't move when other sizes are added, which keeps
// the returned reference valid.
Buffers& buffers(std::size_t n) {
    static std::map<std::size_t, Buffers> all;
    auto [it, fresh] = all.try_emplace(n);
    if (fresh) {
        ovik::core::random_bytes(it->second.key);
        it->second.plain.resize(n);
        ovik::core::random_bytes(it->second.plain);
        it->second.sealed = ovik::core::seal_blob(it->second.key, it->second.plain);
    }
    return it->second;
}

// Fetched once and kept for the life of the process, so the provider lookup isn't paid on each
// iteration.
const EVP_CIPHER* cipher() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}

void check(bool ok) {
    if (!ok) throw std::runtime_error("openssl failed");
}

// Lays the output out as 6 header bytes, a 12-byte nonce, the ciphertext and a 16-byte tag, n + 34
// in all. With n = 1024 that makes 1058 bytes, the ciphertext starting at 18 and the tag at 1042.
std::unique_ptr<std::uint8_t[]> raw_seal(const Key& key, const Bytes& plain) {
    const std::size_t n = plain.size();
    // Plain new[] leaves the bytes uninitialised; std::make_unique would zero them first and add
    // that cost to the baseline.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n + 34]);
    std::memcpy(out.get(), "OVIK1\x01", 6);
    // The key stays the same over all iterations, and GCM must not repeat a nonce under one key,
    // so each call draws a new one before the init below reads it.
    ovik::core::random_bytes({out.get() + 6, 12});
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    check(EVP_EncryptInit_ex2(ctx, cipher(), key.data(), out.get() + 6, nullptr) == 1);
    check(EVP_EncryptUpdate(ctx, out.get() + 18, &len, plain.data(), static_cast<int>(n)) == 1);
    // GCM has no padding, so this writes no bytes, but the tag can only be read after it.
    check(EVP_EncryptFinal_ex(ctx, out.get() + 18 + len, &len) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.get() + 18 + n) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Takes the same offsets apart again; `sealed` must hold at least 34 bytes, since the subtraction
// is unsigned.
std::unique_ptr<std::uint8_t[]> raw_open(const Key& key, const Bytes& sealed) {
    const std::size_t n = sealed.size() - 34;
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);
    std::uint8_t tag[16];
    // OpenSSL takes the tag through a non-const pointer, hence the copy out of the const blob.
    std::memcpy(tag, sealed.data() + 18 + n, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    check(EVP_DecryptInit_ex2(ctx, cipher(), key.data(), sealed.data() + 6, nullptr) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1);
    check(EVP_DecryptUpdate(ctx, out.get(), &len, sealed.data() + 18, static_cast<int>(n)) == 1);
    // The tag is compared here: a mismatch makes the call fail and check throw, so the plaintext
    // counts as authentic only after this line.
    check(EVP_DecryptFinal_ex(ctx, out.get() + len, &len) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void run(benchmark::State& state, const std::string& what, std::size_t n) {
    // Fetched before the loop, so filling and sealing the inputs isn't timed. Each output is
    // allocated and released inside the loop, so that cost is.
    Buffers& b = buffers(n);
    for (auto _ : state) {
        if (what == "seal") {
            const std::span<const std::uint8_t> parts[1] = {b.plain};
            ovik::core::ByteBuffer out = ovik::core::seal_blob_parts(b.key, parts, nullptr);
            benchmark::DoNotOptimize(out.data());
        } else if (what == "raw_seal") {
            auto out = raw_seal(b.key, b.plain);
            benchmark::DoNotOptimize(out.get());
        } else if (what == "open") {
            ovik::core::ByteBuffer out = ovik::core::open_blob(b.key, b.sealed, nullptr);
            benchmark::DoNotOptimize(out.data());
        } else {
            auto out = raw_open(b.key, b.sealed);
            benchmark::DoNotOptimize(out.get());
        }
        benchmark::ClobberMemory();
    }
    // Counts plaintext bytes only, without the 34 added ones, and yields the bytes_per_second
    // counter that the reporter reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

int main(int argc, char** argv) {
    for (const Size& s : kSizes) {
        for (const char* what : {"raw_seal", "seal", "raw_open", "open"}) {
            const std::string name = std::string(what) + "/" + s.label;
            const std::size_t n = s.bytes;
            const std::string op = what;
            // The repetitions are what produce a median aggregate, the only kind of run the
            // reporter keeps a figure from.
            benchmark::RegisterBenchmark(name.c_str(), [op, n](benchmark::State& st) { run(st, op, n); })
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->MinTime(0.2);
        }
    }
    ovik::bench::initialize_interleaved(argc, argv);
    // The median throughput of each benchmark, in MB/s.
    ovik::bench::RatioReporter reporter(ovik::bench::median_counter("bytes_per_second", 1e6),
                                        benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Size& s : kSizes) {
        for (const char* op : {"seal", "open"}) {
            const std::string label = s.label;
            const auto ours = reporter.figure(std::string(op) + "/" + label);
            const auto raw = reporter.figure("raw_" + std::string(op) + "/" + label);
            // A command-line filter can leave out either side, and a ratio needs both.
            if (!ours || !raw) continue;
            std::printf("%s %s: %.0f MB/s, raw: %.0f MB/s, ratio: %.2f\n", op, label.c_str(), *ours, *raw,
                        *ours / *raw);
        }
    }
    benchmark::Shutdown();
    return 0;
}
