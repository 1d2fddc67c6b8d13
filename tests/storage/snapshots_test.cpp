// Card snapshots: the capped store and its paging.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "storage/snapshots.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::CardLibrary;

namespace {

using test::error_of;

// Pushes values under several card ids, lists them back, and checks order, cap, paging and
// failures. snapshot_push seals a value into card_snapshots and then trims that id's rows to the
// cap passed with the call, so the cap is not a stored setting. snapshot_list returns the latest
// push first and opens just the rows of the page asked for, which decides when a damaged row or a
// locked vault matters.
std::vector<std::int64_t> ts_of(const std::vector<SnapshotRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.ts);
    return out;
}

}  // namespace

TEST(CardSnapshots, CapKeepsTheNewest) {
    CardLibrary lib;
    for (int i = 0; i < 201; ++i) snapshot_push(lib.v.vault, lib.db, "c1", i, "v" + std::to_string(i), 200);
    // A second card id shows that the cap counts per card: the pushes and trims under other ids
    // must leave this row alone.
    snapshot_push(lib.v.vault, lib.db, "other", 5, "x", 200);
    auto rows = snapshot_list(lib.v.vault, lib.db, "c1", std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front().value, "v200");
    EXPECT_EQ(rows.back().value, "v1");  // the first push is gone

    // A negative cap trims nothing, so both rows stay. The later push with a cap of 0 removes
    // every row of the id, including the one it has just added.
    snapshot_push(lib.v.vault, lib.db, "neg", 1, "a", -1);
    snapshot_push(lib.v.vault, lib.db, "neg", 2, "b", -1);
    EXPECT_EQ(snapshot_list(lib.v.vault, lib.db, "neg", std::nullopt, std::nullopt).size(), 2u);
    snapshot_push(lib.v.vault, lib.db, "neg", 3, "c", 0);
    EXPECT_TRUE(snapshot_list(lib.v.vault, lib.db, "neg", std::nullopt, std::nullopt).empty());
    EXPECT_EQ(snapshot_list(lib.v.vault, lib.db, "other", std::nullopt, std::nullopt).size(), 1u);

    // The length of 4 keeps the NUL and the x in the id; the literal alone would end at "c1" and
    // be accepted.
    EXPECT_EQ(error_of([&] { snapshot_push(lib.v.vault, lib.db, std::string("c1\0x", 4), 1, "v", 200); }),
              "That card id is not allowed.");
    EXPECT_EQ(snapshot_list(lib.v.vault, lib.db, "c1", std::nullopt, std::nullopt).size(), 200u);
}

TEST(CardSnapshots, PushOrderNotTsAndPaging) {
    CardLibrary lib;
    // Timestamps fall as pushes go on, so the two orders disagree: the last push, v44, has the
    // lowest ts, 1000 - 44 = 956, and still comes first.
    for (int i = 0; i < 45; ++i) snapshot_push(lib.v.vault, lib.db, "c", 1000 - i, "v" + std::to_string(i), 200);
    auto all = snapshot_list(lib.v.vault, lib.db, "c", std::nullopt, std::nullopt);
    ASSERT_EQ(all.size(), 45u);
    EXPECT_EQ(all.front().value, "v44");
    EXPECT_EQ(all.front().ts, 956);
    // The arguments are limit, then offset. Skipping 20 rows from v44 downwards lands on v24.
    auto page2 = snapshot_list(lib.v.vault, lib.db, "c", 20, 20);
    ASSERT_EQ(page2.size(), 20u);
    EXPECT_EQ(page2.front().value, "v24");
    EXPECT_EQ(ts_of(snapshot_list(lib.v.vault, lib.db, "c", 1, std::nullopt)), std::vector<std::int64_t>{956});
    // An offset beyond the 45 rows gives an empty page, not an error.
    EXPECT_TRUE(snapshot_list(lib.v.vault, lib.db, "c", 20, 60).empty());
    EXPECT_EQ(nlohmann::json(all.front()).dump(), R"({"ts":956,"value":"v44"})");
}

TEST(CardSnapshots, StoredSealedAndFailuresOfTheWholePage) {
    CardLibrary lib;
    snapshot_push(lib.v.vault, lib.db, "c", 1, "R{\"secret\":1}", 200);
    snapshot_push(lib.v.vault, lib.db, "c", 2, "two", 200);
    {
        // The lock lasts only to the end of this block, so that snapshot_list can use the database
        // afterwards.
        auto conn = lib.db.lock();
        auto stmt = conn->prepare("SELECT blob FROM card_snapshots WHERE ts=1");
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.get_text(0).find("secret"), std::string::npos);
        conn->exec("UPDATE card_snapshots SET blob='not base64!' WHERE ts=1");
    }
    // A limit of 1 stops at the newer row, so the damaged one is not decoded. The full list
    // reaches it and throws, giving up the good row as well.
    EXPECT_EQ(snapshot_list(lib.v.vault, lib.db, "c", 1, std::nullopt).front().value, "two");
    EXPECT_EQ(error_of([&] { snapshot_list(lib.v.vault, lib.db, "c", std::nullopt, std::nullopt); }),
              "Invalid symbol 32, offset 3.");

    lib.lock_vault();
    // With no rows there is nothing to open, so the locked vault goes unnoticed.
    EXPECT_TRUE(snapshot_list(lib.v.vault, lib.db, "nobody", std::nullopt, std::nullopt).empty());
    EXPECT_EQ(error_of([&] { snapshot_list(lib.v.vault, lib.db, "c", 1, std::nullopt); }), "vault is locked");
    EXPECT_EQ(error_of([&] { snapshot_push(lib.v.vault, lib.db, "c", 3, "x", 200); }), "vault is locked");

    // Clearing works while the vault is locked, because deleting rows needs no key, and an id
    // without rows is no error.
    snapshot_clear(lib.db, "c");
    snapshot_clear(lib.db, "nobody");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM card_snapshots"), 0);
    db::Db closed;
    EXPECT_EQ(error_of([&] { snapshot_clear(closed, "c"); }), "db not initialized");
}
