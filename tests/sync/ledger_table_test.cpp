// Ledger rows and merge bases on a real vault database, and the entry's wire forms.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/notes/entry_record.hpp"

using namespace ovik;
using ovik::test::CardLibrary;

namespace {

// Reads each row with ledger_row_read, so a bad column throws from here. Sorting by kind puts the
// card row at index 0 and the vode row at index 1, which the test relies on.
std::vector<sync::LedgerRow> ledger_rows_all(CardLibrary& lib) {
    auto conn = lib.db.lock();
    auto st = conn->prepare(std::string(sync::kLedgerSelect) + " ORDER BY kind, id");
    std::vector<sync::LedgerRow> rows;
    while (st.step()) rows.push_back(sync::ledger_row_read(st));
    return rows;
}

// Fills each optional part, since entry_first alone makes a first version: parent, history and
// event all hold a value, so a field lost on a round trip shows up.
sync::Entry ledger_sample_entry() {
    sync::Entry e = sync::entry_first("vode", "c1", "h2", 6000, "dev-b", std::string("restore:1"));
    e.ver = 2;
    e.parent = "h1";
    e.history = {"h1"};
    return e;
}

}  // namespace

TEST(LedgerTable, RowsRoundTripAndHistorySplitsAtAnyWhiteSpace) {
    CardLibrary lib;
    const auto e = ledger_sample_entry();
    {
        auto conn = lib.db.lock();
        sync::ledger_upsert(*conn, e, std::string("st"));
        // The second row is the opposite case, with no parent, history, event or stamp, so absent
        // values are shown to come back absent.
        sync::ledger_upsert(*conn, sync::entry_first("card", "a", "x", 1, "d", std::nullopt), std::nullopt);
    }
    auto rows = ledger_rows_all(lib);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].entry, sync::entry_first("card", "a", "x", 1, "d", std::nullopt));
    EXPECT_EQ(rows[0].stamp, std::nullopt);
    EXPECT_EQ(rows[1].entry, e);
    EXPECT_EQ(rows[1].stamp, "st");

    // Doubled and trailing spaces, a tab with a newline, and the wide space U+3000 all split into
    // the same two hashes, with no empty piece between or after them.
    for (const char* history : {"h1  h2 ", "h1\th2\n", "h1\u3000h2"}) {
        // Any value but zero has to read as deleted; 7 stands in for such a value.
        lib.exec(std::string("UPDATE sync_items SET history='") + history + "', deleted=7 WHERE kind='vode'");
        rows = ledger_rows_all(lib);
        EXPECT_EQ(rows[1].entry.history, (std::vector<std::string>{"h1", "h2"})) << history;
        EXPECT_TRUE(rows[1].entry.deleted);
    }
    lib.exec("UPDATE sync_items SET history='' WHERE kind='vode'");
    EXPECT_TRUE(ledger_rows_all(lib)[1].entry.history.empty());

    // SQLite stores the text although the column is meant for a number, so the check has to happen
    // on reading.
    lib.exec("UPDATE sync_items SET ver='two' WHERE kind='vode'");
    EXPECT_EQ(test::error_of([&] { ledger_rows_all(lib); }), "ledger column ver holds a value of the wrong type");
}

TEST(LedgerTable, EntriesTravelAsObjectsOrPositionalArrays) {
    const auto e = ledger_sample_entry();
    const auto j = sync::entry_to_json(e);
    EXPECT_EQ(j.dump(), R"({"kind":"vode","id":"c1","ver":2,"hash":"h2","parent":"h1","history":["h1"],"deleted":false,)"
                        R"("at":6000,"device":"dev-b","event":"restore:1"})");
    // Parsing into plain nlohmann::json sorts the members by name, so entry_take has to find them
    // by name and not by their place.
    auto value = nlohmann::json::parse(j.dump());
    EXPECT_EQ(sync::entry_take(value), e);
    // Nine places are given where the object has ten members: the missing last one is the event,
    // which reads as none.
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
        // h2 to h34 are 33 hashes, which with h1 make exactly 34, so nothing has been dropped yet.
        for (int i = 2; i <= 34; ++i) more.push_back({"vode", "c", "h" + std::to_string(i), nlohmann::json::object()});
        sync::heads_record(*conn, more);
        // The limit counts per item: this head does not push out one of c's.
        sync::heads_record(*conn, {{"vode", "other", "h1", nlohmann::json::array()}});
    }
    EXPECT_EQ(sync::head_text_read(lib.db, "vode", "c", "h1"), R"({"title":"first"})");
    EXPECT_EQ(lib.count("SELECT count(*) FROM sync_heads WHERE id='c'"), 34);
    {
        auto conn = lib.db.lock();
        // Had this made h1 newer, h35 would push out h2 instead, and both checks below would fail.
        sync::heads_record(*conn, {{"vode", "c", "h1", nullptr}});  // already there: not made newer
        sync::heads_record(*conn, {{"vode", "c", "h35", nullptr}});
    }
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "c", "h1"), std::nullopt);  // the 35th removed the first
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "c", "h2"), nlohmann::json::object());
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "other", "h1"), nlohmann::json::array());
    // A stored base that no longer parses counts as no base, not as an error.
    lib.exec("UPDATE sync_heads SET head='{broken' WHERE hash='h2'");
    EXPECT_EQ(sync::merge_base_read(lib.db, "vode", "c", "h2"), std::nullopt);
}

TEST(LedgerTable, WithoutMessagesDropsOnlyTheTopLevelMember) {
    const auto body = nlohmann::json::parse(R"({"messages":[1],"title":"t","meta":{"messages":2}})");
    EXPECT_EQ(sync::without_messages(body), nlohmann::json::parse(R"({"title":"t","meta":{"messages":2}})"));
    // A body that is not an object comes back unchanged.
    EXPECT_EQ(sync::without_messages(nlohmann::json::array({1})), nlohmann::json::array({1}));
}
