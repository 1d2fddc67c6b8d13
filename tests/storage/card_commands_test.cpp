// The card library's upkeep commands: tag edits (document first, row second), folders,
// favourites, counts, lorebook listing and note previews.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_read.hpp"
#include "storage/card_folders.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/card_lorebooks.hpp"
#include "storage/card_tags.hpp"
#include "storage/cards_load.hpp"
#include "vault/crypto.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::CardShelf;
using Json = nlohmann::json;

namespace {

using test::error_of;

// Runs the library's bulk commands on saved cards and checks what they leave in the sealed
// document and in the row. A tag can sit in three places: `org.tags`, the metadata tags of the
// document and the comma-joined column of the row. `Tagged` seeds cards with these and reads the
// copies back, so a test can see whether they still agree. Cards are saved first, then a command
// runs, and the count it returns is compared with the number of cards that really changed.
struct Tagged : CardShelf {
    void add(const std::string& id, Json tags, bool with_metadata = true) {
        Json doc = card(id, id);
        // The author's own tag differs from the library tags, so a later overwrite of this list
        // can be seen.
        if (with_metadata) doc["data"]["metadata"] = {{"tags", {"author"}}};
        doc["org"] = {{"tags", std::move(tags)}};
        save(doc);
    }
    std::string column(const std::string& id) {
        auto conn = db.lock();
        auto stmt = conn->prepare("SELECT tags FROM cards WHERE id=?1");
        stmt.bind(1, id);
        stmt.step();
        return stmt.get_text(0);
    }
    Json stored(const std::string& id) {
        // Documents are sealed on disk, so this needs an unlocked vault. The id is used as the
        // file name unchanged, which suits only simple ids like the ones here.
        const auto plain = vault::open_with_vault_key(v.vault, core::read_file(blobs() + "/" + id + ".blob"));
        return Json::parse(plain.begin(), plain.end());
    }
};

}  // namespace

TEST(CardTagEdits, AddNormalisesAndWritesDocumentAndRow) {
    Tagged s;
    s.add("c1", {"fantasy"});
    s.add("c2", {"fantasy"}, false);
    // Names are trimmed, and the comma in "a,b" becomes a space because the column uses commas to
    // separate tags. "ghost" has no row and is not counted, which leaves 2.
    EXPECT_EQ(cards_add_tags(s.v.vault, s.db, {"c1", "c2", "ghost"}, {" Sci-Fi ", "a,b"}), 2);
    EXPECT_EQ(s.column("c1"), "fantasy,Sci-Fi,a b");
    const Json doc = s.stored("c1");
    EXPECT_EQ(doc["org"]["tags"], Json::array({"fantasy", "Sci-Fi", "a b"}));
    // An existing metadata list is replaced by the full library list, so "author" is gone. The
    // next check shows that a card without metadata does not gain any.
    EXPECT_EQ(doc["data"]["metadata"]["tags"], Json::array({"fantasy", "Sci-Fi", "a b"}));
    EXPECT_FALSE(s.stored("c2")["data"].contains("metadata"));
    {
        auto conn = s.db.lock();
        auto stmt = conn->prepare("SELECT search_text FROM cards WHERE id='c1'");
        stmt.step();
        // The search text has to follow the tags, or the card could not be found by its new one.
        EXPECT_NE(stmt.get_text(0).find("Sci-Fi"), std::string::npos);
    }
    EXPECT_EQ(cards_add_tags(s.v.vault, s.db, {"c1"}, {"fantasy"}), 0);

    // Only the row is changed here, so it now disagrees with the document. Adding nothing still
    // cleans it: the blank and the repeated "x" go, and the result "x" shows that the edit starts
    // from the row's tags.
    s.exec("UPDATE cards SET tags='x, ,x' WHERE id='c2'");
    EXPECT_EQ(cards_add_tags(s.v.vault, s.db, {"c2"}, {}), 1);
    EXPECT_EQ(s.column("c2"), "x");
}

TEST(CardTagEdits, RemoveDeleteMergeRewrite) {
    Tagged s;
    s.add("a", {"scifi", "horror", "sci fi"});
    s.add("b", {"fantasy", "old"});
    EXPECT_EQ(cards_remove_tags(s.v.vault, s.db, {"b"}, {"Fantasy", " fantasy "}), 0);  // exact only
    EXPECT_EQ(cards_remove_tags(s.v.vault, s.db, {"b"}, {"fantasy"}), 1);
    EXPECT_EQ(s.column("b"), "old");

    // The target is trimmed before it is tested, so three spaces count as empty.
    EXPECT_EQ(error_of([&] { tags_merge(s.v.vault, s.db, {"scifi"}, "   "); }), "target tag can't be empty");
    // Both spellings turn into "Sci-Fi". The first keeps its place before "horror", the second is
    // dropped as a duplicate, and the result is 1 because one card changed.
    EXPECT_EQ(tags_merge(s.v.vault, s.db, {"scifi", "sci fi"}, "  Sci-Fi "), 1);
    EXPECT_EQ(s.column("a"), "Sci-Fi,horror");

    // Mapping a tag to empty text removes it.
    EXPECT_EQ(tags_rewrite(s.v.vault, s.db, {{"old", ""}}), 1);
    EXPECT_EQ(s.column("b"), "");
    db::Db closed;
    EXPECT_EQ(tags_rewrite(s.v.vault, closed, {}), 0);  // nothing to do, no database needed

    // A card whose document cannot be read keeps its tag; the others change.
    s.add("c", {"horror"});
    std::filesystem::remove(s.blobs() + "/c.blob");
    // Both cards carry "horror", but only "a" is counted, since "c" fails on its document before
    // its row is touched.
    EXPECT_EQ(tags_delete(s.v.vault, s.db, {"horror"}), 1);
    EXPECT_EQ(s.column("a"), "Sci-Fi");
    EXPECT_EQ(s.column("c"), "horror");
}

TEST(CardFolderCommands, FavouriteFolderMovesAndCounts) {
    CardShelf s;
    s.exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'F', 1)");
    Json persona = card("p", "P", {{"metadata", {{"features", {{"persona", 1}}}}}});
    persona["org"] = {{"tags", {"Fantasy", "x"}}};
    s.save(persona);
    Json other = card("o", "O");
    // This tag begins with "fantasy" and must not match it, so a plain substring search would move
    // one card too many.
    other["org"] = {{"tags", {"fantasy_2"}}};
    s.save(other);
    // The fixture's clock stamped this row with a time in 2024. Favourite and folder changes must
    // not alter it, which is compared at the end.
    const auto updated = s.count("SELECT updated_at FROM cards WHERE id='p'");

    card_set_favorite(s.v.vault, s.db, "p", true);
    // An unknown id is passed over without an error, and the count stays at 1.
    card_set_favorite(s.v.vault, s.db, "ghost", true);
    EXPECT_EQ(favorite_count(s.db), 1);
    EXPECT_EQ(persona_count(s.db), 1);

    // No tag, or one a NUL cuts short, would match every card without tags.
    for (const std::string& bad : {std::string(), std::string("\0", 1), std::string("x\0", 2)})
        EXPECT_EQ(error_of([&] { cards_move_by_tag(s.v.vault, s.db, bad, "f1"); }), "That tag is not allowed.");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE folder_id='f1'"), 0);
    EXPECT_EQ(cards_move_by_tag(s.v.vault, s.db, "fantasy", "f1"), 1);  // whole tags, ASCII case ignored
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE folder_id='f1'"), 1);
    // The special name "__unfiled__" clears the folder. Card "o" was never moved, so both cards
    // now have none.
    card_set_folder(s.v.vault, s.db, "p", "__unfiled__");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE folder_id IS NULL"), 2);

    EXPECT_EQ(cards_move_to_folder(s.v.vault, s.db, {"p", "ghost", "o"}, "f1"), 2);
    // Only the presence of an error is checked, not its text. Both cards stay in "f1" because the
    // whole move is undone.
    EXPECT_NE(error_of([&] { cards_move_to_folder(s.v.vault, s.db, {"p", "o"}, "no-such-folder"); }), "<no error>");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM cards WHERE folder_id='f1'"), 2);  // rolled back
    EXPECT_EQ(s.count("SELECT updated_at FROM cards WHERE id='p'"), updated);
    db::Db closed;
    EXPECT_EQ(error_of([&] { favorite_count(closed); }), "db not initialized");
}

TEST(CardLorebookList, FirstEntriesArrayDecidesAndNamesAreShown) {
    CardShelf s;
    // The empty worldbook array is found first and decides, so the entry in `character_book` is
    // not counted and the card is left out.
    s.save(card("w", "{{user}} Keeper", {{"world", {{"worldbook_entries", Json::array()}}},
                                       {"character_book", {{"entries", {1}}}}}));
    s.save(card("b", "beta", {{"character_book", {{"name", "Lore"}, {"entries", {1, 2}}}}}));
    // Here the book sits at the top level of the document, outside `data`, and is still found.
    Json top = card("t", "Alpha");
    top["character_book"] = {{"entries", {{{"k", 1}}}}};
    s.save(top);
    // The guest card has a book with one entry, yet it is missing from the list because of its
    // `mp_guest` feature.
    s.save(card("g", "Guest", {{"metadata", {{"features", {{"mp_guest", {{"fp", "x"}}}}}}},
                               {"character_book", {{"entries", {1}}}}}));
    s.exec("UPDATE cards SET name='{{char}} Alpha' WHERE id='t'");
    const Json list = cards_with_lorebooks(s.v.vault, s.db);
    // Ordered by the stored name ("{" sorts after letters), listed by the shown name.
    EXPECT_EQ(list, Json::parse(R"([{"book_name":"Lore","entry_count":2,"id":"b","name":"beta"},
                                    {"book_name":"","entry_count":1,"id":"t","name":"Alpha"}])"));
}

TEST(CardNotePreviews, NotesThenCreatorNotesCappedAt1500Chars) {
    CardShelf s;
    s.save(card("n1", "A", {{"metadata", {{"notes", "  mine  "}}}, {"creator_notes", "theirs"}}));
    // Blank notes fall through to the creator notes. Of 1600 "x" characters 1500 are kept, so the
    // "é" after them is cut off.
    s.save(card("n2", "B", {{"metadata", {{"notes", "   "}}}, {"creator_notes", std::string(1600, 'x') + "é"}}));
    s.save(card("n3", "C"));
    const auto previews = card_note_previews(s.v.vault, s.db, {"n1", "n2", "n3", "ghost"});
    // "n3" has no notes and "ghost" has no card; both are left out instead of getting an empty
    // preview.
    EXPECT_EQ(previews.size(), 2u);
    EXPECT_EQ(previews.at("n1"), "mine");
    EXPECT_EQ(previews.at("n2"), std::string(1500, 'x'));

    // The limit counts ids as passed, duplicates included: 600 copies of "n1" use up the first 500
    // places, so "n2" in place 601 is never looked at.
    std::vector<std::string> many(600, "n1");
    many.push_back("n2");
    EXPECT_EQ(card_note_previews(s.v.vault, s.db, many).count("n2"), 0u);  // past the first 500
}
