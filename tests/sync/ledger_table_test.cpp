// Ledger rows and merge bases on a real vault database; how versions follow one another.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/notes/entry_record.hpp"

using namespace ovik;
using ovik::test::CardLibrary;

namespace {

std::vector<sync::LedgerRow> ledger_rows_all(CardLibrary& lib) {
    auto conn = lib.db.lock();
    auto st = conn->prepare(std::string(sync::kLedgerSelect) + " ORDER BY kind, id");
    std::vector<sync::LedgerRow> rows;
    while (st.step()) rows.push_back(sync::ledger_row_read(st));
    return rows;
}

sync::Entry ledger_sample_entry() {
    sync::Entry e = sync::entry_first("vode", "c1", "h1", 5000, "dev-a", std::nullopt);
    return sync::entry_next(e, "h2", false, 6000, "dev-b", std::string("restore:1"));
}

std::vector<std::string> ledger_hashes(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("h" + std::to_string(i));
    return out;
}

}  // namespace

TEST(LedgerTable, RowsRoundTripAndHistorySplitsAtAnyWhiteSpace) {
    CardLibrary lib;
    const auto e = ledger_sample_entry();
    {
        auto conn = lib.db.lock();
        sync::ledger_upsert(*conn, e, std::string("st"));
        sync::ledger_upsert(*conn, sync::entry_first("card", "a", "x", 1, "d", std::nullopt), std::nullopt);
    }
    auto rows = ledger_rows_all(lib);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].entry, sync::entry_first("card", "a", "x", 1, "d", std::nullopt));
    EXPECT_EQ(rows[0].stamp, std::nullopt);
    EXPECT_EQ(rows[1].entry, e);
    EXPECT_EQ(rows[1].stamp, "st");

    for (const char* history : {"h1  h2 ", "h1\th2\n", "h1\u3000h2"}) {
        lib.exec(std::string("UPDATE sync_items SET history='") + history + "', deleted=7 WHERE kind='vode'");
        rows = ledger_rows_all(lib);
        EXPECT_EQ(rows[1].entry.history, (std::vector<std::string>{"h1", "h2"})) << history;
        EXPECT_TRUE(rows[1].entry.deleted);
    }
    lib.exec("UPDATE sync_items SET history='' WHERE kind='vode'");
    EXPECT_TRUE(ledger_rows_all(lib)[1].entry.history.empty());

    lib.exec("UPDATE sync_items SET ver='two' WHERE kind='vode'");
    EXPECT_EQ(test::error_of([&] { ledger_rows_all(lib); }), "ledger column ver holds a value of the wrong type");
}

TEST(LedgerTable, NextVersionsKeepAtMostThirtyTwoEarlierHashes) {
    sync::Entry p = sync::entry_first("card", "c", "h0", 1, "d", std::nullopt);
    p.ver = 40;
    p.history = ledger_hashes(1, 32);
    const auto n = sync::entry_next(p, "new", false, 9, "e", std::nullopt);
    EXPECT_EQ(n.ver, 41);
    EXPECT_EQ(n.parent, "h0");
    auto want = ledger_hashes(0, 31);
    EXPECT_EQ(n.history, want);

    // A new hash already in the history leaves it.
    const auto back = sync::entry_next(p, "h5", false, 9, "e", std::nullopt);
    EXPECT_EQ(std::count(back.history.begin(), back.history.end(), "h5"), 0);
    EXPECT_EQ(back.history.size(), 32u);  // h0, then 31 of the remaining h1..h32

    const auto t1 = sync::entry_tombstone(sync::entry_first("card", "c", "h1", 1, "d1", std::nullopt), "d1", 5);
    const auto t2 = sync::entry_tombstone(sync::entry_first("card", "c", "h1", 1, "d2", std::nullopt), "d2", 7);
    EXPECT_EQ(t1.hash, "c9d7c6c80211689741ac5a25ff1771800b8f290618943dd36b68da75eebf70c8");
    EXPECT_EQ(t1.hash, t2.hash);
    EXPECT_TRUE(t1.deleted);
    EXPECT_EQ(t1.event, std::nullopt);
    EXPECT_NE(sync::tombstone_hash("h2"), t1.hash);
}

TEST(LedgerTable, RelationOfTwoEntries) {
    auto e = [](std::string hash, std::optional<std::string> parent, std::vector<std::string> history, int ver,
                std::string device) {
        sync::Entry x = sync::entry_first("card", "c", std::move(hash), 0, std::move(device), std::nullopt);
        x.parent = std::move(parent);
        x.history = std::move(history);
        x.ver = ver;
        return x;
    };
    using R = sync::Relation;
    struct Case {
        sync::Entry ours, theirs;
        R want;
    };
    const Case cases[] = {
        {e("h1", {}, {}, 1, "a"), e("h1", {}, {}, 3, "b"), R::Same},
        {e("h1", {}, {}, 1, "a"), e("h2", "h1", {"h1"}, 2, "b"), R::TheirsAhead},
        {e("h3", "h2", {"h2", "h1"}, 3, "a"), e("h2", "h1", {"h1"}, 2, "b"), R::OursAhead},
        {e("h2", "h1", {"h1"}, 2, "a"), e("h3", "h1", {"h1"}, 2, "b"), R::Diverged},
        // Each names the other: greater ver, then device, then hash.
        {e("h1", "h2", {}, 2, "a"), e("h2", "h1", {}, 3, "a"), R::TheirsAhead},
        {e("h1", "h2", {}, 3, "a"), e("h2", "h1", {}, 3, "b"), R::TheirsAhead},
        {e("h1", "h2", {}, 3, "b"), e("h2", "h1", {}, 3, "a"), R::OursAhead},
        {e("h9", "h2", {}, 3, "a"), e("h2", "h9", {}, 3, "a"), R::OursAhead},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::entry_relation(c.ours, c.theirs), c.want) << c.ours.hash << c.theirs.hash;
}

TEST(LedgerTable, EntriesTravelAsObjectsOrPositionalArrays) {
    const auto e = ledger_sample_entry();
    const auto j = sync::entry_to_json(e);
    EXPECT_EQ(j.dump(), R"({"kind":"vode","id":"c1","ver":2,"hash":"h2","parent":"h1","history":["h1"],"deleted":false,)"
                        R"("at":6000,"device":"dev-b","event":"restore:1"})");
    auto value = nlohmann::json::parse(j.dump());
    EXPECT_EQ(sync::entry_take(value), e);
    auto arr = nlohmann::json::parse(R"(["card","a",1,"x",null,[],false,1,"d"])");
    EXPECT_EQ(sync::entry_take(arr), sync::entry_first("card", "a", "x", 1, "d", std::nullopt));
}

TEST(LedgerTable, HeadsKeepTheThirtyFourNewestAndTheirFirstText) {
    CardLibrary lib;
    {
        auto conn = lib.db.lock();
        sync::heads_record(*conn, {{"vode", "c", "h1", nlohmann::json{{"title", "first"}}}});
        sync::heads_record(*conn, {{"vode", "c", "h1", nlohmann::json{{"title", "again"}}}});
        std::vector<sync::HeadRecord> more;
        for (int i = 2; i <= 34; ++i) more.push_back({"vode", "c", "h" + std::to_string(i), nlohmann::json::object()});
        sync::heads_record(*conn, more);
        sync::heads_record(*conn, {{"vode", "other", "h1", nlohmann::json::array()}});
    }
    EXPECT_EQ(sync::head_text_read(lib.db, "vode", "c", "h1"), R"({"title":"first"})");
    EXPECT_EQ(lib.count("SELECT count(*) FROM sync_heads WHERE id='c'"), 34);
    {
        auto conn = lib.db.lock();
        sync::heads_record(*conn, {{"vode", "c", "h1", nullptr}});  // already there: not made newer
        sync::heads_record(*conn, {{"vode", "c", "h35", nullptr}});
    }
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "c", "h1"), std::nullopt);  // the 35th removed the first
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "c", "h2"), nlohmann::json::object());
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "other", "h1"), nlohmann::json::array());
    lib.exec("UPDATE sync_heads SET head='{broken' WHERE hash='h2'");
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "c", "h2"), std::nullopt);
}

TEST(LedgerTable, WithoutMessagesDropsOnlyTheTopLevelMember) {
    const auto body = nlohmann::json::parse(R"({"messages":[1],"title":"t","meta":{"messages":2}})");
    EXPECT_EQ(sync::without_messages(body), nlohmann::json::parse(R"({"title":"t","meta":{"messages":2}})"));
    EXPECT_EQ(sync::without_messages(nlohmann::json::array({1})), nlohmann::json::array({1}));
}
