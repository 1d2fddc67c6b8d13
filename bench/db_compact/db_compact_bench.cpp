// db_compact of a 256 MiB vault database with half its pages free, against copying the same
// file. Prints "db_compact 256MiB: X ms, copy: Y ms, ratio: Z (goal <= 4)".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/db_compact.hpp"
#include "db/open.hpp"
#include "support/bench_support.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path dir;
    // Each benchmark function declares its Scratch before its Db, so the Db is destroyed first and
    // the directory is removed after it.
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string, and dir is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "bench-compact-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
    }
    ~Scratch() { fs::remove_all(dir); }
};

// 256 rows of 1 MiB, every other one deleted: half the pages free.
void fill(ovik::db::Db& db) {
    auto conn = db.lock();
    // Emptying the table first lets fill run again on the same database.
    conn->exec("CREATE TABLE IF NOT EXISTS big (id INTEGER PRIMARY KEY, v BLOB); DELETE FROM big;");
    conn->exec("BEGIN");
    auto put = conn->prepare("INSERT INTO big (id, v) VALUES (?1, randomblob(1048576))");
    for (int i = 0; i < 256; ++i) {
        put.bind(1, i).run();
        put.reset();
    }
    // The even ids go, 128 rows of 256, so about 128 MiB of pages become free. The checkpoint then
    // moves the log into the main file, which is the one file that copy reads.
    conn->exec("COMMIT; DELETE FROM big WHERE id % 2 = 0; PRAGMA wal_checkpoint(TRUNCATE);");
}

ovik::vault::Vault& vault() {
    static ovik::vault::Vault v;
    // The initializer of a static runs once, so the key is installed on the first call and later
    // databases are opened under the same key.
    static const bool keyed = [] {
        ovik::vault::Key key{};
        ovik::core::random_bytes(key);
        v.install(key);
        return true;
    }();
    (void)keyed;
    return v;
}

void compact(benchmark::State& state) {
    Scratch s;
    ovik::db::Db db;
    db.swap(ovik::db::open_database((s.dir / "ovik.db").string(), vault(), [] {}));
    for (auto _ : state) {
        state.PauseTiming();
        // Compaction uses up the free pages, so they are made again before each timed call, with
        // the clock stopped.
        fill(db);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ovik::db::db_compact(db, {}));
    }
}

void copy(benchmark::State& state) {
    Scratch s;
    ovik::db::Db db;
    const fs::path file = s.dir / "ovik.db";
    db.swap(ovik::db::open_database(file.string(), vault(), [] {}));
    fill(db);
    for (auto _ : state) {
        // The sync that follows is timed as well, so the figure includes writing the copy out to
        // disk.
        fs::copy_file(file, s.dir / "copy.db", fs::copy_options::overwrite_existing);
        ::sync();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One iteration per repetition means that each of the three runs starts with a new directory
    // and database.
    for (auto [name, fn] : {std::pair{"db_compact", &compact}, std::pair{"copy", &copy}})
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("db_compact"), raw = reporter.figure("copy");
    if (ours && raw) std::printf("db_compact 256MiB: %.0f ms, copy: %.0f ms, ratio: %.2f (goal <= 4)\n", *ours, *raw, *ours / *raw);
    benchmark::Shutdown();
    return 0;
}
