// The cost of the heap bounds the program sets at start (core::bound_heap_growth: one glibc
// arena, fixed trim thresholds) against glibc's defaults and, where Debian's libraries are
// installed, jemalloc and mimalloc (preloaded), each as a whole process of its own in the same
// run: eight large card lists at once on the runtime's blocking pool, 20 rounds. Prints per
// allocator the median time of a round and the resident size after the first and the last
// round, and the ratio of each time to glibc's defaults.
#include <latch>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/heap_bounds.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "storage/cards_list.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using namespace ovik;

namespace {

constexpr int kRounds = 20;
constexpr int kParallel = 8;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One process's run; prints "<median round ms> <rss after first KiB> <rss after last KiB>".
int child(bool bounded) {
    if (bounded) core::bound_heap_growth();
    char templ[] = "/tmp/ovik-heap-bench-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    const fs::path dir = templ;
    {
        vault::Vault vault;
        vault::Key key{};
        core::random_bytes(key);
        vault.install(key);
        db::Db db;
        db.swap(db::open_database((dir / "ovik.db").string(), vault, [] {}));
        db.lock()->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
            "INSERT INTO cards (id, name, creator, spec_source, blob_path, tags, notes, created_at, updated_at) "
            "SELECT 'card-' || i, 'Name ' || i, 'Creator ' || (i % 97), 'ovik_card', 'blobs/' || i || '.blob', "
            "'fantasy,sci-fi,tag ' || (i % 13), printf('%.300c', 'n'), i, i FROM n");

        core::Runtime runtime;
        std::vector<double> rounds;
        long first = 0;
        for (int r = 0; r < kRounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            std::latch done(kParallel);
            for (int k = 0; k < kParallel; ++k)
                runtime.post_blocking([&] {
                    // The answer and the bridge's frame around it, as one call costs.
                    auto text = storage::card_list_text(db, std::nullopt, std::nullopt, std::nullopt);
                    std::string frame = R"({"t":"resolve","id":1,"value":)" + text.text + "}";
                    if (frame.size() < 1000) std::abort();
                    done.count_down();
                });
            done.wait();
            rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (r == 0) first = resident_kib();
        }
        const long last = resident_kib();
        runtime.shutdown();
        std::sort(rounds.begin(), rounds.end());
        std::printf("%.2f %ld %ld\n", rounds[rounds.size() / 2], first, last);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

struct Figures {
    double ms = 0;
    long first = 0, last = 0;
};

Figures run_child(const std::string& self, const char* mode, const std::string& preload) {
    std::string cmd;
    if (!preload.empty()) cmd = "LD_PRELOAD=" + preload + " ";
    cmd += "'" + self + "' --child " + mode;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    Figures f;
    if (std::fscanf(p, "%lf %ld %ld", &f.ms, &f.first, &f.last) != 3) f.ms = -1;
    ::pclose(p);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") return child(std::string(argv[2]) == "bounded");
    const std::string self = fs::canonical("/proc/self/exe").string();
    struct Allocator {
        const char* name;
        const char* mode;
        std::string preload;
    };
    std::vector<Allocator> all = {{"glibc defaults", "plain", ""}, {"glibc bounded (the program)", "bounded", ""}};
    for (const auto& [name, lib] : std::map<std::string, std::string>{
             {"jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"},
             {"mimalloc", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"}}) {
        if (fs::exists(lib)) all.push_back({name == "jemalloc" ? "jemalloc" : "mimalloc", "plain", lib});
        else std::printf("%s: not installed (%s), not measured\n", name.c_str(), lib.c_str());
    }
    // Three processes each, interleaved, the median kept.
    std::vector<std::vector<Figures>> runs(all.size());
    for (int rep = 0; rep < 3; ++rep)
        for (std::size_t i = 0; i < all.size(); ++i) runs[i].push_back(run_child(self, all[i].mode, all[i].preload));
    std::vector<Figures> median;
    for (auto& r : runs) {
        std::sort(r.begin(), r.end(), [](const Figures& a, const Figures& b) { return a.ms < b.ms; });
        median.push_back(r[r.size() / 2]);
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        std::printf("%s: round of %d lists %.1f ms, ratio to glibc defaults %.2f; resident after 1 round %.0f MB, "
                    "after %d %.0f MB (x%.2f)\n",
                    all[i].name, kParallel, median[i].ms, median[0].ms > 0 ? median[i].ms / median[0].ms : 0.0,
                    median[i].first / 1024.0, kRounds, median[i].last / 1024.0,
                    median[i].first > 0 ? static_cast<double>(median[i].last) / median[i].first : 0.0);
    return 0;
}
