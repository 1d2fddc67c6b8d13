// The content hash of a 20 MB chat taken straight from its compact text (canonical text, then
// SHA-256) against SHA-256 of that text alone, in the same run. Prints "content hash of the
// text 20MB: X ms, sha256 of the text: Y ms, ratio: Z" (goal: at most 2), then the same for the
// text with every object's members out of order and for the hash over the read tree, and for
// scale the tree's hash against the JSON library's own compact writer followed by SHA-256.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "support/bench_support.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/canonical_text.hpp"

namespace {

struct Chat {
    nlohmann::json doc;
    std::string compact;
    std::string unordered;  // the same with the members of every object in reverse order
};

nlohmann::ordered_json reversed(const nlohmann::json& v) {
    if (v.is_object()) {
        auto out = nlohmann::ordered_json::object();
        for (auto it = v.rbegin(); it != v.rend(); ++it) out[it.key()] = reversed(*it);
        return out;
    }
    if (v.is_array()) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& e : v) out.push_back(reversed(e));
        return out;
    }
    return nlohmann::ordered_json(v);
}

// About 20 MB of messages with the members, nesting and escapes a chat holds.
const Chat& chat() {
    static const Chat c = [] {
        Chat out;
        nlohmann::json messages = nlohmann::json::array();
        std::size_t bytes = 0;
        for (int i = 0; bytes < 20'000'000; ++i) {
            nlohmann::json m = {{"id", "m" + std::to_string(i)},
                                {"role", i % 2 ? "assistant" : "user"},
                                {"text", std::string(300, 'a' + i % 26) + "\n\"quoted\" é\t" + std::to_string(i)},
                                {"at", 1'700'000'000'000 + i},
                                {"score", 0.5 + i},
                                {"meta", {{"swipes", {1, 2, 3}}, {"model", "some-model"}, {"hidden", false}}}};
            bytes += m.dump().size();
            messages.push_back(std::move(m));
        }
        out.doc = {{"id", "chat-1"}, {"title", "A long chat"}, {"messages", std::move(messages)}};
        out.compact = out.doc.dump();
        out.unordered = reversed(out.doc).dump();
        return out;
    }();
    return c;
}

void text_hash(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovik::sync::content_hash_of_text(chat().compact));
}

// Text this system did not write may hold members out of order: each object's are sorted.
void unordered_text_hash(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovik::sync::content_hash_of_text(chat().unordered));
}

void content_hash(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ovik::sync::content_hash(chat().doc));
}

void text_sha256(benchmark::State& state) {
    const auto& text = chat().compact;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ovik::core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// For scale: the library's own compact writer over the same tree, then SHA-256.
void dump_sha256(benchmark::State& state) {
    for (auto _ : state) {
        const auto text = chat().doc.dump();
        benchmark::DoNotOptimize(
            ovik::core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    }
}

}  // namespace

int main(int argc, char** argv) {
    chat();
    benchmark::RegisterBenchmark("text_hash", text_hash)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("unordered_text_hash", unordered_text_hash)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("content_hash", content_hash)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dump_sha256", dump_sha256)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("text_sha256", text_sha256)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto direct = reporter.figure("text_hash");
    const auto unordered = reporter.figure("unordered_text_hash");
    const auto ours = reporter.figure("content_hash");
    const auto base = reporter.figure("text_sha256");
    const auto dumped = reporter.figure("dump_sha256");
    if (direct && base)
        std::printf("content hash of the text %zuMB: %.1f ms, sha256 of the text: %.1f ms, ratio: %.2f\n",
                    chat().compact.size() / 1'000'000, *direct, *base, *direct / *base);
    if (unordered && base)
        std::printf("content hash of the text with members out of order: %.1f ms, ratio: %.2f\n", *unordered,
                    *unordered / *base);
    if (ours && base)
        std::printf("content hash of the read tree %zuMB: %.1f ms, sha256 of the text: %.1f ms, ratio: %.2f\n",
                    chat().compact.size() / 1'000'000, *ours, *base, *ours / *base);
    if (ours && dumped)
        std::printf("content hash against the library's compact writer and sha256: %.1f ms, ratio: %.2f\n", *dumped,
                    *ours / *dumped);
    benchmark::Shutdown();
    return 0;
}
