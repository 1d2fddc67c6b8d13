// The import log: batches, run paging and counts, entries in written order, both entry forms.
#include "storage/import_log.hpp"

#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::error_of;
using Json = nlohmann::json;

namespace {

// Writes small batches of log entries and reads them back as runs, where entries sharing a run id
// are grouped, dated by their earliest time and summed by outcome. The fixture's batch gives run
// "a" times out of order, so tests can tell written order from time order. The remaining tests
// cover a batch that fails midway, a database that was not opened, and the two JSON shapes an
// entry may arrive in.
ImportLogEntry entry(std::string run, std::int64_t at, std::string outcome, std::optional<std::string> source = {}) {
    ImportLogEntry e;
    e.run_id = std::move(run);
    e.at = at;
    e.outcome = std::move(outcome);
    e.source = std::move(source);
    return e;
}

// Reduces a page to its run ids, so one comparison checks both membership and order.
std::vector<std::string> ids(const std::vector<ImportRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.run_id);
    return out;
}

struct Log : ::testing::Test {
    test::CardLibrary lib;
    void SetUp() override {
        // Run "a" is written at 100, 90, 95: its start is 90, the least of them, while its
        // first-written entry is the one at 100, which has no source.
        import_log_add(lib.db, {entry("a", 100, "merged"), entry("a", 90, "failed", "a.png"), entry("a", 95, "imported"),
                                entry("b", 100, "imported", "b.json"), entry("c", 50, "bundle", "c.ovik"),
                                entry("d", 200, "imported", "d.png")});
    }
};

TEST_F(Log, RunsPageNewestFirst) {
    // Runs start at: d 200, e 100, b 100, a 90, c 50.
    import_log_add(lib.db, {entry("e", 100, "imported")});
    // before_at and before_run together form the cursor, taken from the last run of the previous
    // page. A limit of -1 means no limit.
    struct Case {
        std::int64_t limit;
        std::optional<std::int64_t> before_at;
        std::optional<std::string> before_run;
        std::vector<std::string> runs;
    };
    // Runs that start together are ordered by run id downwards, so "e" comes before "b". A cursor
    // of 100 and "e" therefore goes on with "b", which a cursor on time alone would lose.
    const std::vector<Case> cases = {
        {-1, std::nullopt, std::nullopt, {"d", "e", "b", "a", "c"}},
        {0, std::nullopt, std::nullopt, {}},
        {2, std::nullopt, std::nullopt, {"d", "e"}},
        {-1, 100, "e", {"b", "a", "c"}},  // same millisecond, smaller run id
        {-1, 100, "b", {"a", "c"}},
        {-1, 100, std::nullopt, {"a", "c"}},  // beforeAt alone skips the whole millisecond
        {-1, std::nullopt, "b", {"d", "e", "b", "a", "c"}},  // beforeRun alone has no effect
        {-1, 200, "d", {"e", "b", "a", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(import_log_runs(lib.db, c.limit, c.before_at, c.before_run)), c.runs)
            << c.limit << " " << c.before_at.value_or(-1) << " " << c.before_run.value_or("-");
}

TEST_F(Log, RunSummaryAndEntries) {
    // The cursor compares a run's start, so "a" is on the page with start 90 although it also has
    // entries at 95 and 100.
    const auto runs = import_log_runs(lib.db, -1, 95, std::nullopt);
    ASSERT_EQ(ids(runs), (std::vector<std::string>{"a", "c"}));
    // ordered_json keeps the members in the order they are written, which lets the exact text be
    // compared.
    nlohmann::ordered_json j = runs[0];
    // The first-written entry has no source; counts in byte order.
    EXPECT_EQ(j.dump(), R"({"run_id":"a","at":90,"source":null,"total":3,"counts":{"failed":1,"imported":1,"merged":1}})");
    // Entries come back as 100, 90, 95, the order of the batch, not sorted by time.
    const auto entries = import_log_entries(lib.db, "a");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at, 100);
    EXPECT_EQ(entries[1].at, 90);
    nlohmann::ordered_json e = entries[1];
    EXPECT_EQ(e.dump(), R"({"run_id":"a","at":90,"source":"a.png","name":null,"creator":null,"outcome":"failed","card_id":null,"match_id":null,"detail":null})");
    EXPECT_TRUE(import_log_entries(lib.db, "nope").empty());
    import_log_clear(lib.db);
    EXPECT_TRUE(import_log_runs(lib.db, -1, std::nullopt, std::nullopt).empty());
}

TEST_F(Log, BatchIsAllOrNothing) {
    // The trigger refuses only the third entry, after two good inserts of the same batch. Neither
    // of those may remain once the call has thrown.
    lib.exec("CREATE TRIGGER refuse BEFORE INSERT ON import_log WHEN NEW.run_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(error_of([&] { import_log_add(lib.db, {entry("x", 1, "imported"), entry("x", 2, "imported"), entry("bad", 3, "failed")}); }),
              "refused");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM import_log WHERE run_id IN ('x', 'bad')"), 0);
    db::Db closed;
    EXPECT_EQ(error_of([&] { import_log_clear(closed); }), "db not initialized");
}

TEST(ImportLogEntryForm, ArrayAndObjectReadAlike) {
    using D = ipc::ArgDecoder<std::vector<ImportLogEntry>>;
    // The array form has nine positions, in the order of the object's members. The object form may
    // leave out optional members, which read as null, and its unknown "extra" is ignored.
    const auto entries = D::decode(Json::parse(R"([["r", 5, "s", "n", "c", "imported", "id", null, null],
        {"run_id": "r", "at": 5, "source": "s", "name": "n", "creator": "c", "outcome": "imported", "card_id": "id", "extra": 1}])"));
    ASSERT_EQ(entries.size(), 2u);
    nlohmann::ordered_json a = entries[0], b = entries[1];
    EXPECT_EQ(a, b);
    // Refused are eight positions, ten positions, an object without an outcome, and a time given
    // as a string.
    for (const char* bad : {R"([["r", 5, "s", "n", "c", "imported", "id", null]])",
                            R"([["r", 5, "s", "n", "c", "imported", "id", null, null, null]])",
                            R"([{"run_id": "r", "at": 5}])", R"([{"run_id": "r", "at": "5", "outcome": "x"}])"})
        EXPECT_NE(error_of([&] { D::decode(Json::parse(bad)); }), "<no error>") << bad;
}

}  // namespace
