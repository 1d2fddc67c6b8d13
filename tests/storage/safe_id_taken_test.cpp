// Which ids share a file name with another row: the keyed lookup against the scan of every row
// it stands for, and the card id check built on it.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/safe_id_taken.hpp"

using namespace ovik;
using namespace ovik::test;

namespace {

// The scan over every row that the lookup replaces.
bool scan_says_taken(db::Connection& conn, const std::string& safe, const std::optional<std::string>& except) {
    auto stmt = conn.prepare(
        R"(SELECT 1 FROM t WHERE (?1 IS NULL OR id<>?1) AND replace(replace(replace(id, '/', '_'), '\', '_'), ':', '_')=?2 LIMIT 1)");
    stmt.bind_all(except, safe);
    return stmt.step();
}

void store_row(db::Connection& conn, const std::string& table, const std::string& id) {
    auto stmt = conn.prepare("INSERT OR IGNORE INTO " + table +
                             " (id, name, blob_path, created_at, updated_at) VALUES (?1, 'n', 'x', 1, 1)");
    stmt.bind_all(id).run();
}

}  // namespace

TEST(SafeIdTaken, AnswersAsTheScanOfEveryRowDoes) {
    TempFolder dir;
    auto conn = open_plain(dir / "t.db");
    conn->exec("CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT, blob_path TEXT, created_at INTEGER, updated_at INTEGER)");
    // Short ids over the characters that matter (the four a '_' stands for, LIKE's wildcards and
    // a two-byte letter), so that many of them are each other's twins.
    const std::vector<std::string> letters = {"a", "b", "_", "/", ":", "\\", "%", "\xc3\xa9"};
    std::mt19937 random(7);
    auto some_id = [&] {
        std::string id;
        for (auto n = random() % 6; n > 0; --n) id += letters[random() % letters.size()];
        return id;
    };
    std::vector<std::string> probes = {"", "_", "__", "a_", "_a", "a__b", "%_%", "\\_\\"};
    for (int i = 0; i < 400; ++i) {
        const std::string id = some_id();
        store_row(*conn, "t", id);
        probes.push_back(id);
    }
    for (int i = 0; i < 400; ++i) probes.push_back(some_id());

    int twins = 0;
    for (const std::string& probe : probes) {
        const std::string safe = core::id_file_name(probe, "bad");
        for (const std::optional<std::string>& except : {std::optional<std::string>(probe), std::optional<std::string>()}) {
            const bool expected = scan_says_taken(*conn, safe, except);
            if (except) twins += expected;
            const auto skip = except ? std::optional<std::string_view>(*except) : std::nullopt;
            EXPECT_EQ(storage::safe_id_taken(*conn, "t", safe, skip), expected)
                << "'" << probe << "'" << (except ? " apart from itself" : "");
        }
    }
    EXPECT_GT(twins, 50);  // twins come up often enough that both answers are tried
}

TEST(SafeIdTaken, CardIdsWithWildcardsAndBackslashes) {
    CardLibrary lib;
    auto conn = lib.db.lock();
    for (const char* id : {"x/1", "50%:off", "dir\\name", "a_%", "%_", "a\\_b"}) store_row(*conn, "cards", id);
    const std::pair<std::string, bool> cases[] = {
        {"x_1", false},      {"x:1", false},     {"x/1", true},       {"x_2", true},       {"xy1", true},
        {"50%_off", false},  {"50%/off", false}, {"50x_off", true},   {"5%_off", true},    {"dir_name", false},
        {"dir:name", false}, {"dirxname", true}, {"dir_nam", true},   {"a/%", false},      {"a_x", true},
        {"ab%", true},       {"%/", false},      {"%_", true},        {"x%_", true},       {"a\\\\b", false},
        {"a/:b", false},     {"a__b", false},    {"a_b", true},       {"a\\_bc", true},
    };
    for (const auto& [id, allowed] : cases) {
        std::string error;
        try {
            storage::card_id_check(*conn, id);
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, allowed ? "" : "That card id is not allowed.") << id;
    }
}
