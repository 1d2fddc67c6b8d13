// Appending one message to a stored chat with a delta save, for chats of 1, 20 and 100 MiB,
// against the floor of the chat's storage format on the same bytes in the same run: read and
// open the sealed chat, SHA-256 of its text (the base check), seal it again and put it in place
// (temporary file, fsync, rename, fsync of the folder). Prints per size
// "append to 20MiB chat: X ms, floor (open + hash + seal + write) of N bytes: Y ms, ratio: Z"
// (goal: <= 1.5 at 20 and 100 MiB, <= 3 at 1 MiB), then the process's peak resident size over
// one more delta per size (goal: under 3 x the chat's size at 100 MiB). Then the same append
// to a 20 MiB chat through the real program's bridge, against the floor written with plain
// OpenSSL and POSIX calls (read, open, SHA-256 of the stored text, append, seal, SHA-256 of
// the new text, atomic replace), in turns (goal: <= 1.5).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_case.hpp"
#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "core/heap_bounds.hpp"
#include "core/sha256.hpp"
#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_save.hpp"
#include "support/bench_support.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace {

using Json = nlohmann::json;

struct Size {
    const char* label;
    std::size_t bytes;
};
constexpr Size kSizes[] = {{"1MiB", 1u << 20}, {"20MiB", 20u << 20}, {"100MiB", 100u << 20}};

// One reply of about 1 KiB, the size of an ordinary chat turn.
std::string message(std::size_t i) {
    return Json{{"role", i % 2 ? "assistant" : "user"},
                {"content", "turn " + std::to_string(i) + " " + std::string(1000, 'x')},
                {"at", 1700000000000 + i}}
        .dump();
}

class Folder {
public:
    Folder() {
        const char* base = std::getenv("OVIK_BENCH_DIR");
        std::string templ = std::string(base ? base : "/tmp") + "/ovik-vode-bench-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A vault database with one card and one stored chat of about `bytes`.
struct Library {
    Folder dir;
    ovik::vault::Vault vault;
    ovik::db::Db db;
    ovik::db::DataRoot root;
    std::string base;  // hash of the stored text
    std::size_t count = 0;

    explicit Library(std::size_t bytes) {
        ovik::vault::Key key{};
        ovik::core::random_bytes(key);
        vault.install(key);
        db.swap(ovik::db::open_database(dir.path() + "/ovik.db", vault, [] {}));
        root.set(dir.path());
        db.lock()->exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('card', 'Card', 'x', 1, 1)");

        std::string text = R"({"id":"chat","card_id":"card","title":"Bench","messages":[)";
        while (text.size() < bytes) {
            if (count) text += ',';
            text += message(count++);
        }
        text += "]}";
        std::lock_guard lock(ovik::storage::vode_write_lock());
        const auto saved = ovik::storage::vode_save_core(root.get() + "/blobs", vault, db, text);
        base = ovik::storage::vode_hash(saved.stored);
    }

    void append_one() {
        auto reply = ovik::storage::vode_save_delta(root, vault, db, "chat", base,
                                                    R"({"id":"chat","card_id":"card","title":"Bench"})", count, 0,
                                                    {message(count)}, count + 1);
        base = std::move(reply.hash);
        ++count;
    }
};

Library& library(std::size_t bytes) {
    static std::map<std::size_t, std::unique_ptr<Library>> all;
    auto& slot = all[bytes];
    if (!slot) slot = std::make_unique<Library>(bytes);
    return *slot;
}

void delta_append(benchmark::State& state, std::size_t bytes) {
    Library& lib = library(bytes);
    for (auto _ : state) lib.append_one();
}

// The format's floor on the stored chat's own bytes.
void floor_rewrite(benchmark::State& state, std::size_t bytes) {
    Library& lib = library(bytes);
    const std::string blob = lib.root.get() + "/blobs/vode_chat.blob";
    const std::string out = lib.dir.path() + "/floor.blob";
    for (auto _ : state) {
        const auto sealed = ovik::core::read_file(blob);
        const auto plain = ovik::vault::open_with_vault_key(lib.vault, sealed);
        auto digest = ovik::core::sha256(plain);
        benchmark::DoNotOptimize(digest);
        const auto again = ovik::vault::seal_with_vault_key(lib.vault, plain);
        ovik::core::write_atomic(out, again, 0600);
    }
}

long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    ovik::core::bound_heap_growth();  // as the program does at start
    for (const Size& s : kSizes) {
        const std::size_t n = s.bytes;
        for (const char* kind : {"floor", "delta_append"})
            benchmark::RegisterBenchmark((std::string(kind) + "/" + s.label).c_str(),
                                         [n, kind](benchmark::State& st) {
                                             if (kind[0] == 'f') floor_rewrite(st, n);
                                             else delta_append(st, n);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseRealTime();
    }
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Size& s : kSizes) {
        const auto ours = reporter.figure(std::string("delta_append/") + s.label);
        const auto floor = reporter.figure(std::string("floor/") + s.label);
        if (!ours || !floor) continue;
        std::printf("append to %s chat: %.2f ms, floor (open + hash + seal + write) of %zu bytes: %.2f ms, ratio: %.2f\n",
                    s.label, *ours, s.bytes, *floor, *ours / *floor);
    }
    // Peak resident size of the whole process over one more delta (the peak is reset first).
    for (const Size& s : kSizes) {
        Library& lib = library(s.bytes);
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        lib.append_one();
        const long peak = status_kib("VmHWM:");
        std::printf("peak resident during a delta on the %s chat: %.0f MB, x%.2f of the chat\n", s.label, peak / 1024.0,
                    peak * 1024.0 / static_cast<double>(s.bytes));
    }
    constexpr std::size_t kBridgeBytes = 20u << 20;
    const auto bridge = ovik::bench::bridge_delta_append(kBridgeBytes, 15, message);
    std::printf("through the bridge, append to 20MiB chat: %.2f ms, floor (plain OpenSSL and POSIX: read, open, hash, "
                "append, seal, hash, replace): %.2f ms, ratio: %.2f (goal <= 1.5)\n",
                bridge.ours_ms, bridge.floor_ms, bridge.ours_ms / bridge.floor_ms);
    benchmark::Shutdown();
    return 0;
}
