// db_init on a 20,000-card vault against the same work done with raw SQLCipher and OpenSSL:
//   open:    an unchanged open (key, key check, version, the open-time NULL queries, close);
//   migrate: a library at schema 2 brought to 23, where step 3 empties every search text and the
//            open-time pass decrypts and parses every card to derive it again.
// Prints "<case>: ours X ms, raw Y ms, ratio Z".
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "library/db_init.hpp"
#include "library/open.hpp"
#include "media/images_dir.hpp"
#include "storage/card_fields.hpp"
#include "support/bench_support.hpp"
#include "vault/crypto.hpp"
#include "vault/vault.hpp"
#include "vault/vault_registry.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace ovik;

namespace {

// The ids are padded to five digits, so they run from card00000 to card19999.
constexpr int kCards = 20000;

// Takes SQLITE_ROW and SQLITE_DONE as success too, because sqlite3_step reports a row or a
// finished statement that way. The message is read from the connection, so call this before db is
// closed.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// Only the id and the name depend on i. The long texts have fixed lengths, so the cards cost
// nearly the same to decrypt and parse.
Json card_doc(int i) {
    return Json{{"id", fmt::format("card{:05}", i)},
                {"org", {{"notes", "remember the sword"}, {"tags", {"fantasy", "elf"}}}},
                {"data",
                 {{"name", fmt::format("Character {}", i)},
                  {"description", std::string(400, 'd')},
                  {"personality", {{"core", std::string(200, 'p')}, {"behavior_rules", {"kind", "curious"}}}},
                  {"scenario", std::string(200, 's')},
                  {"metadata", {{"creator", "someone"}, {"features", {{"persona", 0}}}}}}}};
}

// Holds one set of sealed card files and two databases whose rows point to them. The key is kept
// beside the vault because the raw side decrypts with the bare key, while the program's side goes
// through the vault.
struct Fixture {
    fs::path dir;
    vault::Vault vault;
    vault::Key key{};
    std::string current_db;   // at schema 23, every column filled
    std::string template_v2;  // at schema 2, search texts filled (step 3 empties them)

    Fixture() {
        char templ[] = "/tmp/ovik-db-bench-XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        dir = templ;
        core::random_bytes(key);
        vault.install(key);
        fs::create_directories(dir / "blobs");
        for (int i = 0; i < kCards; ++i) {
            const std::string text = card_doc(i).dump();
            // The same key is installed in the vault and seals the cards, so both sides can open
            // these files.
            const auto sealed = core::seal_blob(key, core::as_bytes(text));
            FILE* f = std::fopen(blob(i).c_str(), "wb");
            std::fwrite(sealed.data(), 1, sealed.size(), f);
            std::fclose(f);
        }
        current_db = (dir / "current/ovik.db").string();
        fs::create_directories(dir / "current");
        {
            // The inner scope ends the connection here, before a benchmark opens the same file.
            auto conn = library::open_database(current_db, vault, [] {});
            fill(*conn, true);
        }
        template_v2 = (dir / "template/ovik.db").string();
        fs::create_directories(dir / "template");
        {
            // This opens the connection directly instead of through library::open_database, so
            // that the migrations can be stopped at schema 2. The key has to be set before the
            // first statement that reads or writes a page, hence before the migrations.
            auto conn = db::Connection::open(template_v2, db::vault_open_flags());
            conn->exec("PRAGMA key = \"" + db::key_literal(vault) + "\";");
            db::run_migrations_to(*conn, 2);
            fill(*conn, false);
            // fresh_v2 copies the main file alone, so rows still in the write-ahead log would be
            // missing from the copy.
            conn->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        }
    }
    ~Fixture() {
        // The error_code overload reports a failed removal through ec, so the destructor does not
        // throw for it.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string blob(int i) const { return (dir / "blobs" / fmt::format("card{:05}.blob", i)).string(); }

    // Inserts one row per card file, with the id doubling as the name. The shorter column list is
    // for schema 2. Both lists give description and search_text a value, so neither is NULL until
    // a migration step clears it. One transaction spans the loop, which saves a commit per row.
    void fill(db::Connection& conn, bool all_columns) {
        conn.exec("BEGIN");
        const char* sql = all_columns
                              ? "INSERT INTO cards (id, name, blob_path, created_at, updated_at, description, personality, "
                                "scenario, search_text, features, ovik_indexed, char_name, notes, extras) "
                                "VALUES (?1, ?1, ?2, 1, 1, 'd', 'p', 's', 't', '{}', 1, 'n', '', '')"
                              : "INSERT INTO cards (id, name, blob_path, created_at, updated_at, description, personality, "
                                "scenario, search_text) VALUES (?1, ?1, ?2, 1, 1, 'd', 'p', 's', 't')";
        for (int i = 0; i < kCards; ++i) {
            auto stmt = conn.cached(sql);
            stmt->bind_all(fmt::format("card{:05}", i), blob(i)).run();
        }
        conn.exec("COMMIT");
    }

    // A fresh copy of the schema-2 library, with no backups left from the last run.
    std::string fresh_v2() {
        // The path is the same on each call, so the database of the previous run must be closed
        // before the next copy is made.
        const fs::path work = dir / "work";
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
        fs::copy_file(template_v2, work / "ovik.db");
        return (work / "ovik.db").string();
    }
};

// The fixture is built on the first call and shared from then on. main calls it before registering
// the benchmarks, which keeps the sealing of 20,000 cards out of the timings.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// --- ours ---

void ours_open(const std::string& path) {
    // These objects are new on each call, so an iteration inherits no open connection or registry
    // from the one before.
    db::Db db;
    db::DataRoot root;
    media::ImagesDir images;
    vault::VaultRegistry registry;
    // The program looks for unfinished moves of a library first, as db_init does.
    const std::string moves = (fs::path(path).parent_path() / "data-moves").string();
    library::db_init_with(db, fixture().vault, registry, root, images, path, std::nullopt, moves, {});
    // Dropping the connection inside the timed call matches the sqlite3_close at the end of the
    // raw versions.
    db.swap(nullptr);
}

// --- raw SQLCipher and OpenSSL ---

sqlite3* raw_open_keyed(const std::string& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking on the connection, which is enough here because one
    // thread uses it. After a failed open SQLite normally still hands back a handle, and check
    // reads the message from that.
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr), db);
    const std::string pragma = "PRAGMA key = \"" + db::key_literal(fixture().vault) + "\";";
    check(sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master; PRAGMA user_version;", nullptr, nullptr, nullptr), db);
    return db;
}

// The column name is formatted into the SQL because SQLite cannot bind an identifier, so pass
// fixed names only. Rows are appended and not replaced, which lets raw_open gather two columns in
// one list.
void raw_select_pending(sqlite3* db, const char* column, std::vector<std::pair<std::string, std::string>>& rows) {
    const std::string sql = fmt::format("SELECT id, blob_path FROM cards WHERE {} IS NULL", column);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db);
    // The texts are copied into strings at once, since SQLite's column pointers are valid only
    // until the next step or finalize.
    while (sqlite3_step(stmt) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    sqlite3_finalize(stmt);
}

void raw_open(const std::string& path) {
    sqlite3* db = raw_open_keyed(path);
    std::vector<std::pair<std::string, std::string>> rows;
    // fill left no NULL in either column, so both queries scan the table and return nothing. That
    // scan is the cost an unchanged open has to pay.
    raw_select_pending(db, "description", rows);
    raw_select_pending(db, "search_text", rows);
    sqlite3_close(db);
}

// The sealed form is 6 leading bytes, a 12-byte nonce, the ciphertext and a 16-byte tag, 34 bytes
// besides the text. A file of 1,000 bytes therefore has n = 966, ciphertext from offset 18 and its
// tag at 984. The input must be at least 34 bytes long.
std::vector<std::uint8_t> raw_decrypt(const std::vector<std::uint8_t>& sealed) {
    // Fetching an algorithm is a costly lookup, so it is done once and not per card.
    static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    const std::size_t n = sealed.size() - 34;
    std::vector<std::uint8_t> out(n);
    std::uint8_t tag[16];
    std::memcpy(tag, sealed.data() + 18 + n, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex2(ctx, cipher, fixture().key.data(), sealed.data() + 6, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data() + 18, static_cast<int>(n));
    // The final step compares the tag set above and returns 1 only when it matches. GCM writes no
    // further bytes here, so out already has its full length.
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) throw std::runtime_error("tag");
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::vector<std::uint8_t> raw_read(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> out;
    std::uint8_t buf[64 * 1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

void raw_migrate(const std::string& path) {
    sqlite3* db = raw_open_keyed(path);
    // The backup below copies the main file alone, so the log is folded into it first.
    check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), db);
    fs::copy_file(path, path + ".bak-v2", fs::copy_options::overwrite_existing);
    for (const auto& m : db::migrations()) {
        // The copied library is already at schema 2, so only the later steps run.
        if (m.version <= 2) continue;
        const std::string sql = fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;", m.sql, m.version);
        check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
    }
    std::vector<std::pair<std::string, std::string>> rows;
    // This must come after the migrations: step 3 has emptied the column by then, so all the cards
    // come back.
    raw_select_pending(db, "search_text", rows);
    // One transaction covers the updates, so the disk is flushed for one commit and not for
    // 20,000.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* update = nullptr;
    check(sqlite3_prepare_v2(db, "UPDATE cards SET search_text=?2 WHERE id=?1", -1, &update, nullptr), db);
    for (const auto& [id, blob] : rows) {
        const auto plain = raw_decrypt(raw_read(blob));
        // The text comes from the program's own function, so the raw figure includes the real cost
        // of deriving it.
        const std::string text = storage::card_search_text(Json::parse(plain.begin(), plain.end()));
        sqlite3_bind_text(update, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(update), db);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

void bench_open(benchmark::State& state, bool ours) {
    const std::string path = fixture().current_db;
    for (auto _ : state) ours ? ours_open(path) : raw_open(path);
}

void bench_migrate(benchmark::State& state, bool ours) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = fixture().fresh_v2();
        // Copying the template stays outside the clock, while the backup made during the migration
        // is timed.
        state.ResumeTiming();
        ours ? ours_open(path) : raw_migrate(path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    fixture();
    for (bool ours : {false, true}) {
        // The flag is captured by value because the lambda runs later, in RunSpecifiedBenchmarks,
        // when the loop variable is gone.
        benchmark::RegisterBenchmark(ours ? "open/ours" : "open/raw", [ours](benchmark::State& s) { bench_open(s, ours); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->MinTime(0.3);
        // A library can be migrated only once, so each repetition does a single iteration on a
        // fresh copy.
        benchmark::RegisterBenchmark(ours ? "migrate/ours" : "migrate/raw",
                                     [ours](benchmark::State& s) { bench_migrate(s, ours); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->Iterations(1)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_real_time);  // in the time unit: ms
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* c : {"open", "migrate"}) {
        const double ours = reporter.figures[std::string(c) + "/ours"], raw = reporter.figures[std::string(c) + "/raw"];
        // The test on raw avoids dividing by a zero figure. With ours at 30 ms and raw at 20 ms
        // the ratio printed is 1.50.
        if (raw > 0) std::printf("%s: ours %.2f ms, raw %.2f ms, ratio %.2f\n", c, ours, raw, ours / raw);
    }
    benchmark::Shutdown();
    return 0;
}
