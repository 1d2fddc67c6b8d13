// card_list over a 50,000-card library against the sqlcipher shell running the same SELECT with
// JSON output on the same keyed file, with the program's page cache size, in the same run:
//   all:    no filter, no search, every row;
//   folder: one folder's cards;
//   search: a plain search with limit 60 (the page's quick search);
//   field:  a field search ("f:") with limit 60, which reads the search texts.
// "ours" is the answer's JSON text as the command writes it; "shell" is one query of a shell
// whose cache is already warm (a run of 1 + R queries less a run of 1, over R), so both read
// decrypted pages from memory alike. Prints "<case>: ours X ms, shell Y ms, ratio Z" (goal:
// ratio <= 1.2). For reference it also steps the same SQL with the raw SQLite API on a plain
// (unkeyed) copy ("raw", no JSON), maps the rows on that copy ("ours-plain", which separates
// the encryption), and takes the earlier road that built a document and dumped it.
// Then the process's resident size after the first and the twentieth "all" answer.
// CARD_LIST_PRAGMAS, when set, is run on the keyed connection first (to compare connection
// settings such as the page cache size).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/heap_bounds.hpp"
#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "storage/card_fields.hpp"
#include "storage/card_upsert.hpp"
#include "storage/cards_list.hpp"
#include "support/bench_support.hpp"
#include "support/p50.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace ovik;

namespace {

constexpr int kCards = 50000;
constexpr int kFolders = 20;
constexpr int kChats = 20000;

struct Case {
    const char* name;
    std::optional<std::string> folder;
    std::optional<std::string> query;
    std::int64_t limit;
};
const Case kCases[] = {
    {"all", std::nullopt, std::nullopt, -1},
    {"folder", "folder07", std::nullopt, -1},
    {"search", std::nullopt, "dragon", 60},
    {"field", std::nullopt, "f:castle", 60},
};

Json card_doc(int i, std::mt19937& rng) {
    static const char* kWords[] = {"brave", "quiet", "sharp", "gentle", "wild", "old", "young", "clever"};
    auto word = [&] { return std::string(kWords[rng() % 8]); };
    std::string description;
    while (description.size() < 400) description += word() + " traveller of the " + word() + " roads. ";
    if (i % 37 == 0) description += "Lives in a castle. ";
    Json features = Json::object();
    if (i % 10 == 0) features["persona"] = 1;
    if (i % 25 == 0) features["card_type"] = "character";
    Json tags = Json::array({"fantasy", word()});
    if (i % 3 == 0) tags.push_back("Long Tag " + std::to_string(i % 50));
    return Json{{"id", fmt::format("card-{:06}", i)},
                {"org", {{"tags", tags}, {"notes", i % 4 == 0 ? "remember the sword" : ""}, {"favorite", i % 9 == 0}}},
                {"data",
                 {{"name", i % 20 == 0 ? fmt::format("Dragon {}", i) : fmt::format("Character {}", i)},
                  {"description", description},
                  {"personality", {{"core", std::string(120, 'p')}, {"behavior_rules", {"kind", "curious"}}}},
                  {"scenario", std::string(150, 's')},
                  {"creator_notes", "made for testing"},
                  {"assets", i % 5 == 0 ? Json::array({{{"type", "emotion"}}}) : Json::array()},
                  {"metadata", {{"creator", i % 7 == 0 ? "Ann" : "someone"}, {"features", features}}}}}};
}

struct Fixture {
    fs::path dir;
    vault::Vault vault;
    db::Db keyed;
    std::unique_ptr<db::Connection> plain;
    sqlite3* raw = nullptr;

    Fixture() {
        char templ[] = "/tmp/ovik-card-list-bench-XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        dir = templ;
        vault::Key key{};
        core::random_bytes(key);
        vault.install(key);
        keyed.swap(db::open_database((dir / "ovik.db").string(), vault, [] {}));
        fill();
        const std::string plain_path = (dir / "plain.db").string();
        {
            auto conn = keyed.lock();
            conn->exec("ATTACH DATABASE '" + plain_path + "' AS plaintext KEY '';");
            conn->exec("SELECT sqlcipher_export('plaintext');");
            conn->exec("DETACH DATABASE plaintext;");
        }
        if (const char* pragmas = std::getenv("CARD_LIST_PRAGMAS")) keyed.lock()->exec(pragmas);
        std::printf("library: %.1f MB keyed\n", static_cast<double>(fs::file_size(dir / "ovik.db")) / 1e6);
        plain = db::Connection::open(plain_path, db::vault_open_flags());
        if (sqlite3_open_v2(plain_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            throw std::runtime_error("open plain copy");
        // The program's own page cache size (db/open.cpp), so both sides read from memory alike.
        if (sqlite3_exec(raw, "PRAGMA cache_size = -262144;", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cache size");
    }
    ~Fixture() {
        sqlite3_close(raw);
        plain.reset();
        keyed.swap(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void fill() {
        std::mt19937 rng(7);
        auto conn = keyed.lock();
        conn->exec("BEGIN");
        for (int f = 0; f < kFolders; ++f)
            conn->exec(fmt::format("INSERT INTO folders (id, name, created_at) VALUES ('folder{:02}', 'F{}', 1)", f, f));
        for (int i = 0; i < kCards; ++i) {
            const Json doc = card_doc(i, rng);
            const std::optional<std::string> folder =
                i % 3 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("folder{:02}", i % kFolders));
            storage::CardMeta row = storage::card_row_fields(doc, folder, i % 2 ? std::optional<std::string>("image/png") : std::nullopt,
                                                             std::nullopt);
            row.created_at = row.updated_at = 1'700'000'000 + static_cast<std::int64_t>(rng() % 10'000'000);
            const auto [d, p, s] = storage::card_text_fields(doc["data"]);
            storage::card_row_upsert(*conn, row, (dir / "blobs" / (row.id + ".blob")).string(),
                                     storage::card_search_text(doc), d, p, s);
        }
        for (int c = 0; c < kChats; ++c) {
            auto stmt = conn->cached(
                "INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES (?1, ?2, 'x', 1, ?3)");
            stmt->bind_all(fmt::format("chat{}", c), fmt::format("card-{:06}", static_cast<int>(rng() % kCards)),
                           static_cast<std::int64_t>(1'700'000'000 + c))
                .run();
        }
        conn->exec("COMMIT");
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The same statement read with the plain SQLite API: every column of every row touched.
std::size_t raw_list(const Case& c) {
    const auto plan = storage::card_list_plan(c.folder, c.query);
    sqlite3* db = fixture().raw;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, plan.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    if (plan.binds) {
        if (plan.id) sqlite3_bind_text(stmt, 1, plan.id->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, plan.pattern->c_str(), -1, SQLITE_TRANSIENT);
    } else if (plan.id) {
        sqlite3_bind_text(stmt, 1, plan.id->c_str(), -1, SQLITE_TRANSIENT);
    }
    std::size_t rows = 0, bytes = 0;
    while ((c.limit < 0 || static_cast<std::int64_t>(rows) < c.limit) && sqlite3_step(stmt) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        for (int i = 0; i < n; ++i) {
            if (sqlite3_column_type(stmt, i) == SQLITE_INTEGER) bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, i) & 1);
            else bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        }
        ++rows;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(bytes);
    return rows;
}

// The sqlcipher shell on the keyed file: the key, the program's cache size, JSON output to
// /dev/null, then the case's SELECT `1 + repeats` times. Gives the run's wall time in ms.
double shell_run(const Case& c, int repeats) {
    const auto plan = storage::card_list_plan(c.folder, c.query);
    std::string select = plan.sql;
    while (!select.empty() && (select.back() == ';' || select.back() == ' ' || select.back() == '\n')) select.pop_back();
    if (c.limit >= 0) select = fmt::format("SELECT * FROM ({}) LIMIT {}", select, c.limit);
    auto quoted = [](const std::string& v) {
        std::string out = "'";
        for (char ch : v) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out + "'";
    };
    std::string script = fmt::format("PRAGMA key = \"x'{}'\";\nPRAGMA cache_size = -262144;\n.mode json\n",
                                     vault::db_key_hex(fixture().vault));
    if (plan.id) script += ".parameter set ?1 " + quoted(*plan.id) + "\n";
    if (plan.binds) script += ".parameter set ?2 " + quoted(*plan.pattern) + "\n";
    script += ".output /dev/null\n";
    for (int i = 0; i <= repeats; ++i) script += select + ";\n";
    const fs::path file = fixture().dir / fmt::format("shell-{}-{}.sql", c.name, repeats);
    std::ofstream(file) << script;
    const std::string command = fmt::format("sqlcipher '{}' < '{}'", (fixture().dir / "ovik.db").string(), file.string());
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlcipher shell failed for " + std::string(c.name));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One warm query of the shell, in ms: the median over rounds of (1 + R queries) less (1 query), over R.
double shell_query_ms(const Case& c) {
    constexpr int kRepeats = 5;
    const auto [more, one] = ovik::bench::interleaved_p50(5, [&] { shell_run(c, kRepeats); }, [&] { shell_run(c, 0); });
    return (more - one) / kRepeats;
}

// The answer as the bridge sends it: the rows written as JSON text.
std::size_t ours_list(const Case& c) {
    const auto limit = c.limit < 0 ? std::nullopt : std::optional<std::uint64_t>(c.limit);
    const auto text = storage::card_list_text(fixture().keyed, c.folder, c.query, limit);
    benchmark::DoNotOptimize(text.text.data());
    return text.text.size();
}

// The earlier road, for reference: the rows as records, built into a document, then dumped.
std::size_t ours_document(const Case& c) {
    const auto limit = c.limit < 0 ? std::nullopt : std::optional<std::uint64_t>(c.limit);
    const auto text = nlohmann::ordered_json(storage::card_list(fixture().keyed, c.folder, c.query, limit))
                          .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return text.size();
}

std::size_t ours_rows(const Case& c) {
    const auto limit = c.limit < 0 ? std::nullopt : std::optional<std::uint64_t>(c.limit);
    return nlohmann::json::parse(storage::card_list_text(fixture().keyed, c.folder, c.query, limit).text).size();
}

std::size_t ours_plain_list(const Case& c) {
    return storage::card_list_query(*fixture().plain, c.folder, c.query, c.limit).size();
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    core::bound_heap_growth();  // as the program starts
    fixture();
    for (const Case& c : kCases) {
        const std::size_t expected = raw_list(c);
        if (ours_rows(c) != expected || ours_plain_list(c) != expected)
            throw std::runtime_error(std::string("row counts differ for ") + c.name);
        if (ours_list(c) != ours_document(c)) throw std::runtime_error(std::string("answers differ for ") + c.name);
        std::printf("%s: %zu rows\n", c.name, expected);
        for (const char* who : {"raw", "ours", "ours-plain", "ours-document"}) {
            const std::string kind = who;
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + who).c_str(), [&c, kind](benchmark::State& s) {
                for (auto _ : s) {
                    if (kind == "raw") raw_list(c);
                    else if (kind == "ours") ours_list(c);
                    else if (kind == "ours-document") ours_document(c);
                    else ours_plain_list(c);
                }
            })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseRealTime()
                ->MinTime(0.3);
        }
    }
    benchmark::Initialize(&argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_real_time);  // in the time unit: ms
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Case& c : kCases) {
        const double ours = reporter.figures[std::string(c.name) + "/ours"];
        const double raw = reporter.figures[std::string(c.name) + "/raw"];
        const double plain = reporter.figures[std::string(c.name) + "/ours-plain"];
        const double document = reporter.figures[std::string(c.name) + "/ours-document"];
        const double shell = shell_query_ms(c);
        std::printf("%s: ours %.2f ms, shell %.2f ms, ratio %.2f (goal <= 1.2); raw %.2f ms, ours-plain %.2f ms, as a "
                    "document %.2f ms\n",
                    c.name, ours, shell, shell > 0 ? ours / shell : 0.0, raw, plain, document);
    }
    ours_list(kCases[0]);
    const long first = resident_kib();
    for (int i = 1; i < 20; ++i) ours_list(kCases[0]);
    const long last = resident_kib();
    std::printf("resident after 1 \"all\" answer: %.0f MB, after 20: %.0f MB, ratio %.2f (goal <= 1.3)\n", first / 1024.0,
                last / 1024.0, first > 0 ? static_cast<double>(last) / first : 0.0);
    return 0;
}
