// Appending one message to a stored chat with a delta save, for chats of 1, 20 and 100 MiB,
// against the least any durable append costs: writing the message's bytes to a file and
// flushing it (write + fsync) in the same run. Prints per size
// "append to 20MiB chat: X ms, raw write+fsync of N bytes: Y ms, ratio: Z".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_feed.hpp"
#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_save.hpp"
#include "support/bench_support.hpp"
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
    ovik::core::ChangeFeed feed;  // no subscriber: a publish costs one lock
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
        const auto saved = ovik::storage::vode_save_core(root.get() + "/blobs", vault, db, feed, text);
        base = ovik::storage::vode_hash(saved.stored);
    }

    void append_one() {
        auto reply = ovik::storage::vode_save_delta(root, vault, db, feed, "chat", base,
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

// The appended bytes written to a file of their own and flushed to the disk.
void raw_append(benchmark::State& state) {
    static Folder dir;
    const std::string bytes = message(12345);
    const std::string path = dir.path() + "/raw.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open failed");
    for (auto _ : state) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write failed");
        if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("raw_write_fsync", raw_append)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
    for (const Size& s : kSizes) {
        const std::size_t n = s.bytes;
        benchmark::RegisterBenchmark((std::string("delta_append/") + s.label).c_str(), [n](benchmark::State& st) { delta_append(st, n); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    }
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto raw = reporter.figure("raw_write_fsync");
    for (const Size& s : kSizes) {
        const auto ours = reporter.figure(std::string("delta_append/") + s.label);
        if (!ours || !raw) continue;
        std::printf("append to %s chat: %.2f ms, raw write+fsync of %zu bytes: %.3f ms, ratio: %.1f\n", s.label, *ours,
                    message(12345).size(), *raw, *ours / *raw);
    }
    benchmark::Shutdown();
    return 0;
}
