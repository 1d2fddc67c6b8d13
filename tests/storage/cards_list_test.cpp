// The card list query: folder filters, plain and field search, the macro check, limits, the
// chat aggregate and the tag listing.
#include <gtest/gtest.h>

#include "ipc/command_spec.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/cards_list.hpp"
#include "storage/tags.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::CardShelf;
using Json = nlohmann::json;

namespace ovik::storage {
// Checks which cards a list query returns and in what order, using a small shelf of cards built
// anew for each test. The shelf saves cards with a moving clock and writes a few rows directly
// where a save could not give the wanted state, such as a missing name or a chosen time. Its list
// helper runs the query and keeps the ids, so that one comparison covers both filter and order.
// Tag listing, wildcard escaping and the command table are tested at the end. This declaration
// lets the last test fill that table itself.
void register_commands(ipc::CommandTable& t);
}

namespace {

using test::error_of;

// Keeps the order of the rows, since the tests compare order as well as membership.
std::vector<std::string> ids(const std::vector<CardMeta>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

// A library whose cards are saved one second apart, so the newest-first order is known:
// the list order is the reverse of the save order.
struct Shelf : CardShelf {
    Shelf() {
        // The folders come first because a card can't be saved into a folder that has no row.
        exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'One', 1), ('f2', 'Two', 1)");
        add(card("plain", "Plain Jane", {{"creator", "Ann"}}), "f1");
        // The next three cards separate the persona rules. A card_type of user_persona is enough,
        // and so is a persona flag without a card_type, but the flag loses to a card_type of
        // character.
        add(card("persona-free", "Me", {{"metadata", {{"features", {{"card_type", "user_persona"}}}}}}));
        add(card("persona-filed", "Me too", {{"metadata", {{"features", {{"persona", 1}}}}}}), "f1");
        add(card("not-persona", "Char", {{"metadata", {{"features", {{"card_type", "character"}, {"persona", 1}}}}}}));
        add(card("sheet", "Sheet", {{"metadata", {{"features", {{"sheet_template", {{"a", 1}}}}}}}}));
        // The word "dragon" is in the description and not in the name or tags, which lets plain
        // search and field search give different answers.
        Json dragon = card("dragon", "Smaug", {{"description", "a red Dragon"}});
        dragon["org"] = {{"tags", {"Fantasy", "big_beast"}}};
        add(dragon, "f2");
        add(card("macro", "{{user}} rival", {{"metadata", {{"creator", "Ann"}, {"char_ui_name", "{{user}} rival"}}}}));
        // The name holds both LIKE wildcards and a backslash, the characters that a search has to
        // escape.
        Json weird = card("weird", "100%_sure\\yes");
        add(weird);
        exec("DELETE FROM cards WHERE id='macro'");  // re-added below without char_name
        // An updated_at of two billion makes this the newest card on the shelf. Its search_text is
        // left NULL as well, which keeps it out of field search.
        exec("INSERT INTO cards (id, name, creator, spec_source, blob_path, created_at, updated_at, tags, char_name) "
             "VALUES ('macro', '{{user}} rival', 'Ann', 'ovik_card', 'x', 1, 2000000000, '', NULL)");
        // Two chats for one card and one for another; the times 50 and 70 let the newest be told
        // from the first.
        exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES "
             "('ch1', 'plain', 'x', 1, 50), ('ch2', 'plain', 'y', 1, 70), ('ch3', 'dragon', 'z', 1, 60)");
    }
    void add(const Json& doc, std::optional<std::string> folder = std::nullopt) {
        // The clock moves before the save, so no two saved cards share a second and the order
        // never depends on a tie.
        clock.advance(std::chrono::seconds(1));
        save(doc, std::move(folder));
    }
    std::vector<std::string> list(std::optional<std::string> folder, std::optional<std::string> query = std::nullopt,
                                  std::optional<std::uint64_t> limit = std::nullopt) {
        return ids(card_list(db, std::move(folder), std::move(query), limit));
    }
};

using Ids = std::vector<std::string>;

}  // namespace

TEST(CardList, FolderFilters) {
    Shelf s;
    EXPECT_EQ(s.list(std::nullopt),
              (Ids{"macro", "weird", "dragon", "sheet", "not-persona", "persona-filed", "persona-free", "plain"}));
    EXPECT_EQ(s.list("f1"), (Ids{"persona-filed", "plain"}));
    // The unfiled persona is missing here: personas have their own view even when they are in no
    // folder.
    EXPECT_EQ(s.list("__unfiled__"), (Ids{"macro", "weird", "sheet", "not-persona"}));
    EXPECT_EQ(s.list("__personas__"), (Ids{"persona-filed", "persona-free"}));
    // The order is still that of the cards' own update times. By latest chat, plain with 70 would
    // come before dragon with 60.
    EXPECT_EQ(s.list("__chatted__"), (Ids{"dragon", "plain"}));
    EXPECT_EQ(s.list("__sheet_templates__"), (Ids{"sheet"}));
    EXPECT_EQ(s.list("__card__:dragon"), (Ids{"dragon"}));
    EXPECT_TRUE(s.list("__card__:nobody").empty());
    EXPECT_TRUE(s.list("no-such-folder").empty());
}

TEST(CardList, PlainAndFieldSearch) {
    Shelf s;
    EXPECT_EQ(s.list(std::nullopt, "jane"), (Ids{"plain"}));
    EXPECT_EQ(s.list(std::nullopt, "ann"), (Ids{"macro", "plain"}));  // creator, either case
    EXPECT_EQ(s.list(std::nullopt, "fantasy"), (Ids{"dragon"}));        // a tag
    EXPECT_EQ(s.list("f2", "big_beast"), (Ids{"dragon"}));              // a tag within a folder
    EXPECT_TRUE(s.list("f1", "fantasy").empty());
    EXPECT_TRUE(s.list(std::nullopt, "big%beast").empty());             // '%' is no wildcard
    EXPECT_EQ(s.list(std::nullopt, "%_sure\\"), (Ids{"weird"}));
    EXPECT_TRUE(s.list(std::nullopt, "%x_").empty());
    EXPECT_EQ(s.list(std::nullopt, "   ").size(), 8u);                  // only spaces: no search
    EXPECT_TRUE(s.list(std::nullopt, "dragon").empty());                // plain search skips the description
    // The prefix works in either case, and the blank after the colon is not part of the search.
    EXPECT_EQ(s.list(std::nullopt, "F: Dragon"), (Ids{"dragon"}));      // field search over search_text
    EXPECT_EQ(s.list(std::nullopt, "f:red dragon"), (Ids{"dragon"}));
    s.exec("UPDATE cards SET search_text=NULL WHERE id='sheet'");
    // An empty field search matches any row that has a search_text. Of the eight cards, macro and
    // sheet have none, which leaves six.
    const Ids all_but_sheet = s.list(std::nullopt, "f:");
    EXPECT_EQ(all_but_sheet.size(), 6u);  // neither the hand-made row nor the cleared one
    EXPECT_EQ(std::count(all_but_sheet.begin(), all_but_sheet.end(), "sheet"), 0);
    // The letter is in the tag "Fantasy". The id "persona-free" also holds an f but isn't found,
    // so ids are not searched.
    EXPECT_EQ(s.list(std::nullopt, "f"), (Ids{"dragon"}));  // one character is a plain search (a tag here)
}

TEST(CardList, MacroNamesMatchOnlyOutsideTheirMacros) {
    Shelf s;
    // The card's name contains "user" only between the braces, and that doesn't count as a match.
    EXPECT_TRUE(s.list(std::nullopt, "user").empty());
    EXPECT_EQ(s.list(std::nullopt, "rival"), (Ids{"macro"}));
    EXPECT_EQ(s.list(std::nullopt, "ANN"), (Ids{"macro", "plain"}));
}

TEST(CardList, LimitCountsKeptRows) {
    Shelf s;
    // Times from 2100000000 upwards place these three ahead of every card on the shelf, with m2
    // the newest.
    for (int i = 0; i < 3; ++i)
        s.exec("INSERT INTO cards (id, name, creator, spec_source, blob_path, created_at, updated_at) VALUES ('m" +
               std::to_string(i) + "', '{{user}} x', 'c', 's', 'p', 1, " + std::to_string(2100000000 + i) + ")");
    // Gives one card a name with the word outside any macro, and that card is older than the rows
    // that must be dropped.
    s.exec("UPDATE cards SET name='user here' WHERE id='weird'");
    // The three newest rows match "user" only inside their macros and do not use up the limit.
    EXPECT_EQ(s.list(std::nullopt, "user", 3), (Ids{"weird"}));
    // Without a search there is no macro check, so the same three rows do fill the limit.
    EXPECT_EQ(s.list(std::nullopt, std::nullopt, 3), (Ids{"m2", "m1", "m0"}));
    EXPECT_TRUE(s.list(std::nullopt, std::nullopt, 0).empty());
    // The eight cards of the shelf and the three added here; a large limit does not pad or fail.
    EXPECT_EQ(s.list(std::nullopt, std::nullopt, 1000).size(), 11u);
}

TEST(CardList, RowsCarryTheirChatsAndListFields) {
    Shelf s;
    const auto rows = card_list(s.db, "__card__:plain", std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].vode_count, 2);
    // The later of the two chat times, 50 and 70.
    EXPECT_EQ(rows[0].last_vode_at, 70);
    EXPECT_EQ(rows[0].folder_id, "f1");
    const Json j = rows[0];
    EXPECT_EQ(j["char_name"], "Plain Jane");
    // A card without features has no such key in its JSON, not a null.
    EXPECT_FALSE(j.contains("features"));
    const auto dragon = card_list(s.db, "__card__:dragon", std::nullopt, std::nullopt).at(0);
    EXPECT_EQ(dragon.tags, (std::vector<std::string>{"Fantasy", "big_beast"}));
    const auto sheet = card_list(s.db, "__card__:sheet", std::nullopt, std::nullopt).at(0);
    EXPECT_EQ(*sheet.features, Json({{"sheet_template", {{"a", 1}}}}));
    EXPECT_EQ(sheet.vode_count, 0);
    // No chats gives a count of 0 but an empty time, so "never" can't be mistaken for time 0.
    EXPECT_FALSE(sheet.last_vode_at.has_value());
}

TEST(CardList, UnreadableRowFailsTheCall) {
    Shelf s;
    // A NULL creator can't be read into a row. With an update time of 5 this is the oldest card,
    // yet the call fails as a whole and does not return the readable ones.
    s.exec("INSERT INTO cards (id, name, creator, spec_source, blob_path, created_at, updated_at) "
           "VALUES ('broken', 'B', NULL, 's', 'p', 1, 5)");
    EXPECT_EQ(error_of([&] { s.list(std::nullopt); }), "Invalid column type Null at index: 2, name: creator");
    // A database object that was never opened must give an error, not an empty list.
    db::Db closed;
    EXPECT_EQ(error_of([&] { card_list(closed, std::nullopt, std::nullopt, std::nullopt); }), "db not initialized");
}

TEST(AllTags, DistinctTrimmedInByteOrder) {
    CardShelf s;
    EXPECT_TRUE(all_tags(s.db).empty());
    // The tag "a" appears in two cards and is listed once, while "B" and "b" stay apart. Empty and
    // NULL tags add nothing.
    s.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at, tags) VALUES "
           "('1', 'a', 'p', 1, 1, 'b, a'), ('2', 'b', 'p', 1, 1, 'a,B'), ('3', 'c', 'p', 1, 1, ''), "
           "('4', 'd', 'p', 1, 1, NULL)");
    EXPECT_EQ(all_tags(s.db), (std::vector<std::string>{"B", "a", "b"}));
}

// The input is a, backslash, percent, underscore, b, and each of the middle three gains one
// backslash. Were the backslash handled last, the ones just added before the wildcards would be
// doubled too.
TEST(LikeEscape, BackslashFirstThenWildcards) { EXPECT_EQ(like_escape("a\\%_b"), "a\\\\\\%\\_b"); }

TEST(StorageCommands, RegisteredBodiesMatchTheCommandTable) {
    ipc::CommandTable table;
    storage::register_commands(table);
    // The check returns its complaints as a list, so an empty list means the table and the specs
    // agree.
    EXPECT_EQ(ipc::check_against_specs(table), std::vector<std::string>{});
    EXPECT_NE(table.find("card_save"), nullptr);
}
