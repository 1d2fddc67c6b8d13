// A ledger scan of an unchanged library of 50,000 cards and 10,000 chats against a plain read
// of the same columns from the same database plus one stat per file, in the same run. Prints
// "ledger scan 50k cards 10k chats: X ms, plain read + stat: Y ms, ratio: Z" (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "storage/card_library_fixture.hpp"
#include "support/bench_support.hpp"
#include "sync/ledger/scan.hpp"
#include "vault/crypto.hpp"

namespace {

// The printed summary spells out "50k cards 10k chats" as fixed text, so changing these counts
// means changing that line in main too.
constexpr int kCards = 50'000;
constexpr int kChats = 10'000;

// Seals the text under the vault's key and writes the sealed bytes in one go. The folder must
// already exist, because fopen with "wb" creates or truncates a file but makes no directories.
void write_blob(const std::string& path, const ovik::vault::Vault& vault, const std::string& text) {
    const auto sealed =
        ovik::vault::seal_with_vault_key(vault, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(sealed.data(), 1, sealed.size(), f);
    std::fclose(f);
}

// The library, filled once and scanned once so that every item has its ledger row and stamp.
ovik::test::CardLibrary& library() {
    // A function-local static is built on the first call only, so later calls from the benchmarks
    // just return the finished library.
    static auto lib = [] {
        auto l = std::make_unique<ovik::test::CardLibrary>();
        std::filesystem::create_directories(l->blobs());
        {
            // This scope ends the transaction and gives the connection back before ledger_scan is
            // handed the same database.
            auto conn = l->db.lock();
            // One transaction covers all 60,000 inserts; without it every insert would commit by
            // itself and filling would take far longer.
            ovik::db::Transaction tx(*conn);
            for (int i = 0; i < kCards; ++i) {
                const std::string id = "card-" + std::to_string(i);
                const std::string path = l->blobs() + "/" + id + ".blob";
                write_blob(path, l->v.vault, R"({"id":")" + id + R"(","data":{"name":"Card )" + std::to_string(i) + R"("}})");
                conn->cached("INSERT INTO cards (id, name, blob_path, created_at, updated_at, favorite, tags) "
                             "VALUES (?1, ?2, ?3, 1, 2, ?4, 'a,b')")
                    ->bind_all(id, "Card", path, i % 2)
                    .run();
            }
            for (int i = 0; i < kChats; ++i) {
                const std::string id = "vode-" + std::to_string(i);
                const std::string path = l->blobs() + "/" + id + ".blob";
                write_blob(path, l->v.vault, R"({"id":")" + id + R"(","messages":[{"text":"hi"}]})");
                // Chat i points at card i, so chats 0 to 9,999 belong to the first 10,000 cards.
                // This needs kChats to be no larger than kCards.
                conn->cached("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 2)")
                    ->bind_all(id, "card-" + std::to_string(i), path)
                    .run();
            }
            tx.commit();
        }
        // The timed scans repeat this call with the same device string and scope, which is why
        // they expect a count of 0.
        const auto first = ovik::sync::ledger_scan(l->db, l->v.vault, "dev", ovik::sync::ScanScope::all());
        // A wrong count, anything but 60,000, is only reported on stderr; the benchmark still
        // runs.
        if (first.count != static_cast<std::size_t>(kCards + kChats)) std::fprintf(stderr, "first scan recorded %zu\n", first.count);
        return l;
    }();
    return *lib;
}

void ledger_scan(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        auto result = ovik::sync::ledger_scan(lib.db, lib.v.vault, "dev", ovik::sync::ScanScope::all());
        // A nonzero count means the scan recorded something, so the time would no longer be that
        // of an unchanged library.
        if (result.count != 0) state.SkipWithError("the library changed");
        benchmark::DoNotOptimize(result.entries.size());
    }
}

// The baseline takes the connection inside the timed loop. The sum n gives the reads a visible
// result: id "card-7" adds 6 for its length and 1 if its file exists, so 7.
void plain_read(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        std::size_t n = 0;
        auto conn = lib.db.lock();
        // Columns are read by position, id at 0 and blob_path at 1, so those two must stay first
        // in both queries.
        auto cards = conn->cached(
            "SELECT id, blob_path, updated_at, folder_id, favorite, tags, notes, created_at FROM cards");
        while (cards->step()) {
            struct stat st {};
            const auto path = cards->get_text(1);
            n += cards->get_text(0).size() + static_cast<std::size_t>(::stat(path.c_str(), &st) == 0);
        }
        auto chats = conn->cached("SELECT id, blob_path, updated_at FROM chats");
        while (chats->step()) {
            struct stat st {};
            const auto path = chats->get_text(1);
            n += chats->get_text(0).size() + static_cast<std::size_t>(::stat(path.c_str(), &st) == 0);
        }
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Fills the library before any benchmark starts, so the setup cost stays out of the first
    // timing.
    library();
    // The names given here are the keys that reporter.figure looks up below and must match them
    // exactly.
    benchmark::RegisterBenchmark("ledger_scan", ledger_scan)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("plain_read", plain_read)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("ledger_scan");
    const auto base = reporter.figure("plain_read");
    // Both figures must be present before they are dereferenced; otherwise no summary is printed.
    if (ours && base)
        std::printf("ledger scan 50k cards 10k chats: %.1f ms, plain read + stat: %.1f ms, ratio: %.2f\n", *ours, *base,
                    *ours / *base);
    benchmark::Shutdown();
    return 0;
}
