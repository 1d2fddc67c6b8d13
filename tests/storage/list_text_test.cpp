// Large lists are answered as JSON text written straight from their rows: the text must be the
// bytes the answer path's dump() of the same rows gives.
#include <gtest/gtest.h>

#include <functional>

#include "ipc/invocation.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/cards_list.hpp"
#include "storage/snapshots.hpp"
#include "storage/vode_list.hpp"
#include "storage/vode_support.hpp"

using namespace ovik;
using namespace ovik::storage;

namespace {

// Compares two routes to the same answer: list functions that write JSON text straight from
// database rows, and the plain list functions whose rows become JSON and are dumped here. The dump
// replaces invalid UTF-8 instead of throwing, so damaged text has a defined result that the direct
// writer must match byte for byte. Each test fills a temporary library with awkward rows and runs
// both routes with the same arguments. Where a query may fail, the failure's text is compared as
// well.
std::string dumped(const ipc::OrderedJson& value) { return value.dump(-1, ' ', false, ipc::OrderedJson::error_handler_t::replace); }

// The answer, or the failure's text.
std::string outcome(const std::function<std::string()>& answer) {
    // Turning an exception into text lets one comparison cover both results: the two routes must
    // succeed with the same bytes or fail with the same message.
    try {
        return answer();
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
}

// Cards whose columns hold what the writer must escape or leave out exactly as dump() does.
struct OddShelf : test::CardLibrary {
    OddShelf() {
        exec("INSERT INTO folders (id, name, created_at) VALUES ('f\"1', 'One', 1)");
        const char* rows[] = {
            "('plain', 'Plain', 'Ann', 'ovik_card', 0, NULL, 10, NULL, 'a, b ,,c', NULL, '{}', NULL, NULL, NULL, NULL, NULL, NULL)",
            "('quotes\"\\', 'Tab\there\nnew \"q\" \\ back', 'C\x01\x1f\x7f', '', 1, 'f\"1', 20, 'img.png', '', 'notes',"
            " '{\"z\":1,\"a\":[\"\\u0000\",2.5,null],\"m\":{\"y\":true,\"b\":\"é\"}}', 'oid', 7, 'ok', 8, 'Char', 'extra')",
            "('unicode', 'Ünïcödé 🐉 名前', 'é', 'x', 0, NULL, 30, NULL, ' 🐉 , tag ', 'n\u2028', '{\"card_type\":\"user_persona\"}',"
            " NULL, NULL, NULL, NULL, '', '')",
            "('bad-utf8', CAST(X'41C328FF42' AS TEXT), CAST(X'E282' AS TEXT), 'x', 0, NULL, 40, CAST(X'F0908D' AS TEXT),"
            " CAST(X'41C32C42' AS TEXT), NULL, 'not json', NULL, -5, NULL, NULL, CAST(X'C0AF' AS TEXT), CAST(X'ED' AS TEXT))",
            "('empty', '', '', '', 0, NULL, 50, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
        };
        // Each row goes through a VALUES subquery, whose columns SQLite names column1 to column17.
        // That lets the constant blob_path and created_at be added once here and not in every row.
        for (const char* r : rows)
            exec(std::string("INSERT INTO cards (id, name, creator, spec_source, favorite, folder_id, updated_at, image, tags, "
                             "notes, features, ovik_id, ovik_version_num, update_status, update_version_num, char_name, "
                             "extras, blob_path, created_at) SELECT column1, column2, column3, column4, column5, column6, "
                             "column7, column8, column9, column10, column11, column12, column13, column14, column15, "
                             "column16, column17, 'x', 1 FROM (VALUES ") +
                 r + ")");
        // Only 'plain' gets a chat, dated 99, later than its own updated_at of 10, so both cards
        // with and without chats are in the list.
        exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('c1', 'plain', 'x', 1, 99)");
    }
};

TEST(ListText, CardListTextIsTheDumpOfTheSameRows) {
    OddShelf shelf;
    struct Case {
        std::optional<std::string> folder, query;
        std::optional<std::uint64_t> limit;
    };
    // The first case is the whole list with no filter. The folder id with a quote in it matches a
    // real folder, a limit of 0 asks for no rows, and the last names a folder that does not exist.
    const Case cases[] = {
        {},
        {"f\"1", std::nullopt, std::nullopt},
        {std::string(kUnfiledFilter), std::nullopt, std::nullopt},
        {std::string(kPersonasFilter), std::nullopt, std::nullopt},
        {std::nullopt, "é", std::nullopt},
        {std::nullopt, std::nullopt, 2},
        {std::nullopt, std::nullopt, 0},
        {"no such folder", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.value_or("-") + " / " + c.query.value_or("-"));
        // A filter that reads `features` fails on the row whose text is not JSON: both alike.
        EXPECT_EQ(outcome([&] { return card_list_text(shelf.db, c.folder, c.query, c.limit).text; }),
                  outcome([&] { return dumped(ipc::OrderedJson(card_list(shelf.db, c.folder, c.query, c.limit))); }));
    }
    // Two equal failures would also pass the loop above. Parsing the unfiltered answer and
    // counting its five rows shows that this case really succeeds.
    EXPECT_EQ(ipc::OrderedJson::parse(card_list_text(shelf.db, {}, {}, {}).text).size(), 5u);
}

TEST(ListText, CardListTextKeepsTheSearchsSecondLookAndTheColumnChecks) {
    struct Case {
        const char* name;        // the card's name column, as SQL
        const char* notes;       // its notes column, as SQL
        std::optional<std::string> query;
    };
    // The name and notes are pasted in as SQL expressions, so a case can store a blob such as
    // X'4142' where text is expected; a quoted C++ string could not do that.
    const Case cases[] = {
        {"'{{user}} and {{char}}'", "NULL", "user"},   // matched only inside a macro: left out
        {"'{{user}} meets Bob'", "NULL", "bob"},
        {"'{{char}}'", "NULL", "fantasy"},            // matched by a tag
        {"X'4142'", "NULL", std::nullopt},            // a name of another storage class
        {"'Fine'", "X'00'", std::nullopt},            // notes as a blob
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library for each case, because each one inserts its card under the same id 'a'.
        test::CardLibrary shelf;
        shelf.exec(std::string("INSERT INTO cards (id, name, creator, spec_source, favorite, updated_at, tags, notes, "
                               "features, blob_path, created_at) VALUES ('a', ") +
                   c.name + ", 'Ann', 'x', 0, 1, 'fantasy', " + c.notes + ", '{}', 'x', 1)");
        EXPECT_EQ(outcome([&] { return card_list_text(shelf.db, {}, c.query, {}).text; }),
                  outcome([&] { return dumped(ipc::OrderedJson(card_list(shelf.db, {}, c.query, {}))); }));
    }
}

TEST(ListText, CappedCardListIsTheFirstRowsOfTheWholeList) {
    // Few distinct times, so most rows tie in the order; rows inserted out of id order; every
    // seventh name matches "dragon" only inside its macro and is left out by the search.
    test::CardLibrary shelf;
    shelf.exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'One', 1)");
    // The 600 rows share five times, 120 rows to each, so the order among equal times decides most
    // places. The insert order (i * 37) % 600 reaches each value once, as 37 and 600 have no
    // common factor. The macro test comes first in the CASE: card 21 divides by both 7 and 3 and
    // is named '{{dragon}} x', not 'Dragon 21'. The 'castle' rows are those with i % 5 = 0, so
    // they share the single time 1000.
    shelf.exec("INSERT INTO cards (id, name, creator, spec_source, favorite, folder_id, updated_at, tags, notes, features, "
               "search_text, blob_path, created_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
               "WHERE i < 599) SELECT printf('card-%03d', i), CASE WHEN i % 7 = 0 THEN '{{dragon}} x' WHEN i % 3 = 0 "
               "THEN 'Dragon ' || i ELSE 'Other ' || i END, 'Ann', 'x', 0, CASE WHEN i % 4 = 0 THEN 'f1' END, "
               "1000 + i % 5, CASE WHEN i % 2 = 0 THEN 'fantasy' ELSE '' END, '', '{}', CASE WHEN i % 5 = 0 THEN "
               "'castle' ELSE 'hut' END, 'x', 1 FROM n ORDER BY (i * 37) % 600");
    const std::optional<std::string> folders[] = {std::nullopt, "f1", std::string(kUnfiledFilter)};
    const std::optional<std::string> queries[] = {std::nullopt, "dragon", "f:castle"};
    for (const auto& folder : folders) {
        for (const auto& query : queries) {
            // The list without a limit is the reference: a capped answer has to equal its
            // beginning, including which of the tied rows come first and which macro-only matches
            // are dropped before counting.
            const auto whole = card_list(shelf.db, folder, query, std::nullopt);
            for (const std::uint64_t limit : {1ull, 2ull, 7ull, 60ull, 500ull, 10000ull}) {
                SCOPED_TRACE(folder.value_or("-") + " / " + query.value_or("-") + " / " + std::to_string(limit));
                // The limits 10000 and, for narrow filters, smaller ones exceed the number of
                // rows; min keeps the end iterator within the list.
                const std::vector<CardMeta> first(whole.begin(), whole.begin() + std::min<std::size_t>(limit, whole.size()));
                EXPECT_EQ(card_list_text(shelf.db, folder, query, limit).text, dumped(ipc::OrderedJson(first)));
            }
        }
    }
}

TEST(ListText, ChatListTextsAreTheDumpOfTheSameRows) {
    test::ChatLibrary lib;
    lib.add_card("card-1");
    lib.add_card("card-2");
    // Chat "a" fills many optional members at once: an escaped title, a note with outer spaces and
    // U+2028, a temporary persona, group members and art. "b" has almost none, and "c" has an
    // empty title and a blank note.
    lib.save_text(R"({"id":"a","card_id":"card-1","title":"Tab\there \"q\" \u0001 🐉","note":"  n\u2028 ",)"
                  R"("personaId":"p","tempPersona":{"id":"p","name":"Me"},"groupMembers":["x","y"],)"
                  R"("art":{"id":"0123456789abcdef0123456789abcdef"},"messages":[]})");
    lib.save_text(R"({"id":"b","card_id":"card-1","messages":[{"role":"user","content":"hi"}]})");
    lib.save_text(R"({"id":"c","card_id":"card-2","title":"","note":"   ","groupMembers":["x"]})");
    // The title column is overwritten directly with bytes that are not valid UTF-8, so the list
    // has to apply the same replacement as dump().
    lib.exec("UPDATE chats SET title=CAST(X'41C328' AS TEXT), updated_at=5 WHERE id='b'");
    lib.exec("INSERT INTO chats (id, card_id, title, blob_path, msg_count, created_at, updated_at) VALUES "
             "('orphan', 'card-1', 't', 'x', 0, 1, 1)");
    // With foreign keys enforced, SQLite would refuse the next row, whose card 'nope' does not
    // exist. It tests how both routes treat a chat without a card.
    lib.exec("PRAGMA foreign_keys = OFF");
    lib.exec("INSERT INTO chats (id, card_id, title, blob_path, created_at, updated_at) VALUES ('gone', 'nope', 't', 'x', 1, 9)");
    // "nope" has a chat but no card row, while "none" has neither.
    for (const std::string card : {"card-1", "card-2", "nope", "none"}) {
        SCOPED_TRACE(card);
        EXPECT_EQ(vode_list_text(lib.db, card).text, dumped(ipc::OrderedJson(vode_list(lib.db, card))));
    }
    // ~0ull is the largest unsigned 64-bit value and does not fit a signed one, so it checks that
    // both routes handle such a limit alike.
    for (const std::uint64_t limit : {0ull, 1ull, 3ull, ~0ull}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(vode_list_recent_text(lib.db, limit).text, dumped(ipc::OrderedJson(vode_list_recent(lib.db, limit))));
    }
    // Card-1 has "a", "b" and 'orphan'; the count shows that the texts compared above were not
    // just empty lists.
    EXPECT_EQ(ipc::OrderedJson::parse(vode_list_text(lib.db, "card-1").text).size(), 3u);
}

TEST(ListText, SnapshotListTextIsTheDumpOfTheSameRows) {
    test::ChatLibrary lib;
    lib.add_card("card-1");
    // An empty value, plain JSON, text with control characters and U+2028, and 70000 characters,
    // which checks that a long value is written whole.
    const std::string values[] = {"", "{\"a\":1}", "tab\t nul\x01 \"q\" \\ 🐉 \xE2\x80\xA8", std::string(70000, 'x')};
    std::int64_t ts = 1;
    for (const auto& v : values) snapshot_push(lib.v.vault, lib.db, "card-1", ts++, v, 10);
    // Four snapshots are pushed, so a limit of 2 from offset 3 runs past the end, and a limit of 0
    // gives an empty page.
    const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> pages[] = {
        {std::nullopt, std::nullopt}, {2, std::nullopt}, {2, 3}, {0, std::nullopt}};
    for (const auto& [limit, offset] : pages)
        EXPECT_EQ(snapshot_list_text(lib.v.vault, lib.db, "card-1", limit, offset).text,
                  dumped(ipc::OrderedJson(snapshot_list(lib.v.vault, lib.db, "card-1", limit, offset))));
    // A card without snapshots is answered with an empty array, not with null or an empty string.
    EXPECT_EQ(snapshot_list_text(lib.v.vault, lib.db, "other", std::nullopt, std::nullopt).text, "[]");
}

}  // namespace
