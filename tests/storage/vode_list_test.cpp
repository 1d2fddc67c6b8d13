// Vevu lists, cached previews and title search on a real vault database.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/vode_list.hpp"
#include "storage/vode_preview.hpp"
#include "storage/vode_support.hpp"

using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

class VodeList : public ::testing::Test {
protected:
    ChatLibrary lib;
    void SetUp() override {
        // Alice has a character name and Bob an empty one, which lets the search test see the name
        // both given and left out.
        lib.add_card("card-1", "Alice", "Ali");
        lib.add_card("card-2", "Bob", "");
    }
    // Saves a chat and gives it the update time `at`.
    void chat(const std::string& id, const std::string& card, std::int64_t at, const std::string& title = "",
              Json messages = Json::array({msg("user", "hello")})) {
        Json doc = chat_doc(id, card, std::move(messages));
        doc["title"] = title.empty() ? "Chat " + id : title;
        lib.save(doc);
        // Set after the save, which writes a time of its own; the tests need fixed times to
        // predict the order of lists.
        lib.set_times(id, at, at);
    }
    // Keeps the order of the rows, so comparing the result checks sorting as well as content.
    static std::vector<std::string> ids(const std::vector<storage::VodeMeta>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
    Json previews(std::vector<std::string> wanted) { return storage::vode_previews(lib.v.vault, lib.db, std::move(wanted)); }
    // The row must exist, as the optional is dereferenced unchecked.
    std::string blob(const std::string& id) { return *lib.text("SELECT blob_path FROM chats WHERE id='" + id + "'"); }
};

TEST_F(VodeList, ListsACardsChatsNewestFirst) {
    // Saved out of time order, so the expected result can't come from the order of insertion.
    chat("a", "card-1", 10);
    chat("b", "card-1", 30);
    chat("c", "card-2", 20);
    EXPECT_EQ(ids(storage::vode_list(lib.db, "card-1")), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(storage::vode_list(lib.db, "card-none").empty());
}

TEST_F(VodeList, RecentSkipsChatsOfMissingCardsAndKeepsTheLimit) {
    chat("a", "card-1", 10);
    chat("b", "card-2", 40);
    chat("c", "card-1", 30);
    chat("d", "card-1", 20);
    // The chat of the dropped card is the newest, with time 40. With a limit of 2 the answer must
    // still be c and d, so the limit has to count only the chats that are left after skipping it.
    lib.drop_card_keep_chats("card-2");
    EXPECT_EQ(ids(storage::vode_list_recent(lib.db, 2)), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(ids(storage::vode_list_recent(lib.db, 100)), (std::vector<std::string>{"c", "d", "a"}));
    EXPECT_TRUE(storage::vode_list_recent(lib.db, 0).empty());
    // A limit too large for a signed 64-bit integer still answers all three chats.
    EXPECT_EQ(storage::vode_list_recent(lib.db, UINT64_MAX).size(), 3u);
}

TEST_F(VodeList, RowsMapToMetaWithTheirOmissions) {
    chat("a", "card-1", 10);
    // Each of these values means "nothing to tell": a group of one, empty texts and a NULL note.
    // The keys must be missing from the JSON, not present with empty values.
    lib.exec("UPDATE chats SET group_size=1, temp_persona='', art='', note=NULL WHERE id='a'");
    EXPECT_EQ(Json(storage::vode_list(lib.db, "card-1").at(0)),
              (Json{{"id", "a"}, {"card_id", "card-1"}, {"title", "Chat a"}, {"msg_count", 1}, {"updated_at", 10}}));
    // The same columns with real values; a group size of 2 is enough to be listed.
    lib.exec("UPDATE chats SET group_size=2, temp_persona='P', art='chatimg_x', note='n' WHERE id='a'");
    EXPECT_EQ(Json(storage::vode_list(lib.db, "card-1").at(0)),
              (Json{{"id", "a"}, {"card_id", "card-1"}, {"title", "Chat a"}, {"msg_count", 1}, {"updated_at", 10},
                    {"note", "n"}, {"temp_persona", "P"}, {"group_size", 2}, {"art", "chatimg_x"}}));

    // Vevu save always writes a title; a NULL one fails the listing.
    lib.exec("UPDATE chats SET title=NULL WHERE id='a'");
    EXPECT_NE(failure_of([&] { storage::vode_list(lib.db, "card-1"); }), "");
    EXPECT_NE(failure_of([&] { storage::vode_list_recent(lib.db, 5); }), "");

    // Never opened, so each query must fail with its own message instead of answering an empty
    // list.
    db::Db closed;
    EXPECT_EQ(failure_of([&] { storage::vode_list(closed, "card-1"); }), "db not initialized");
    EXPECT_EQ(failure_of([&] { storage::vode_list_recent(closed, 1); }), "db not initialized");
    EXPECT_EQ(failure_of([&] { storage::vode_search(closed, "", std::nullopt); }), "db not initialized");
}

TEST_F(VodeList, PreviewsComeFromTheCacheWithoutOpeningFiles) {
    chat("a", "card-1", 10);
    // What the cache holds for the current version is served; the sealed file is not read.
    const storage::VodePreview cached{"assistant", "from the cache", 1, 2, 3, 4};
    {
        // The block ends the hold on the connection before previews() uses the same database.
        auto conn = lib.db.lock();
        storage::vode_preview_put(*conn, "a", 10, cached);
    }
    // With the sealed file gone, the preview can't have been worked out from it.
    std::filesystem::remove(blob("a"));
    EXPECT_EQ(previews({"a"}), (Json{{"a", cached}}));
}

TEST_F(VodeList, StaleOrUnreadableEntriesAreWorkedOutAgainAndCached) {
    chat("a", "card-1", 10, "", Json::array({msg("user", "fresh")}));
    chat("b", "card-1", 11, "", Json::array({msg("user", "bee")}));
    // a: the entry is for an older version; b: the entry for this version is unreadable.
    lib.exec("UPDATE vode_preview SET at=1, preview='{\"role\":\"user\",\"text\":\"old\",\"tokens\":0,\"used\":0,\"usedCalls\":0,\"usedMeasured\":0}' WHERE vode_id='a'");
    // Valid JSON, but without the other fields a preview needs, so it can't be read as one.
    lib.exec("UPDATE vode_preview SET preview='{\"text\":\"broken\"}' WHERE vode_id='b'");

    // "a" is asked for twice and answered once, as the result is an object keyed by id.
    const Json got = previews({"a", "b", "a"});
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at("a").at("text"), "fresh");
    EXPECT_EQ(got.at("b").at("text"), "bee");
    // The entry now carries the chat's current version, 10 instead of 1, so the next request can
    // use it.
    EXPECT_EQ(lib.number("SELECT at FROM vode_preview WHERE vode_id='a'"), 10);
    EXPECT_EQ(storage::vode_preview_read(*lib.text("SELECT preview FROM vode_preview WHERE vode_id='b'"))->text, "bee");
}

TEST_F(VodeList, NothingToPreviewIsRememberedUntilTheNextSave) {
    chat("a", "card-1", 10, "", Json::array());
    lib.exec("DELETE FROM vode_preview");
    EXPECT_EQ(previews({"a"}), Json::object());
    // An empty text is the mark for "looked, nothing to show". It differs from having no entry,
    // which would read as nullopt and mean the file must be opened.
    EXPECT_EQ(lib.text("SELECT preview FROM vode_preview WHERE vode_id='a'"), "");

    // Remembered: the file is no longer needed while the version stands.
    const std::string saved = read_file(blob("a"));
    std::filesystem::remove(blob("a"));
    EXPECT_EQ(previews({"a"}), Json::object());

    // A new version without a cache entry is worked out from the file again.
    write_file(blob("a"), saved);
    lib.exec("DELETE FROM vode_preview");
    lib.set_times("a", 10, 99);
    Json doc = Json::parse(lib.load("a"));
    doc["messages"] = Json::array({msg("user", "now")});
    lib.save(doc);
    EXPECT_EQ(previews({"a"}).at("a").at("text"), "now");
}

TEST_F(VodeList, PreviewsLookAtTheFirstHundredIdsAndNeverFailForOneChat) {
    std::vector<std::string> wanted;
    // Nearly all of these ids name no chat; they only fill up places in the list.
    for (int i = 0; i < 150; ++i) wanted.push_back("c" + std::to_string(i));
    chat("c99", "card-1", 10);
    chat("c100", "card-1", 10);
    chat("broken", "card-1", 10);
    lib.exec("DELETE FROM vode_preview");
    write_file(blob("broken"), "garbage");
    wanted.insert(wanted.begin(), {"unknown", "broken"});
    // Removes c0 and c1 to make up for the two ids put in front, so each remaining c-number k
    // stands at place k + 1.
    wanted.erase(wanted.begin() + 2, wanted.begin() + 4);  // c99 is the 100th id, c100 the 101st

    const Json got = previews(wanted);
    // The unknown id and the unreadable file are left out without failing the others, and c100
    // lies past the limit.
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.contains("c99"));
    EXPECT_EQ(previews({}), Json::object());
    db::Db closed;
    // An empty request still needs an open database.
    EXPECT_EQ(failure_of([&] { storage::vode_previews(lib.v.vault, closed, {}); }), "db not initialized");
}

TEST_F(VodeList, LockedVaultLeavesUncachedChatsOut) {
    chat("a", "card-1", 10);
    lib.exec("DELETE FROM vode_preview");
    lib.v.vault.take_and_wipe();
    EXPECT_EQ(previews({"a"}), Json::object());
    // No entry may be written while the vault is locked. An empty one would be remembered as
    // "nothing to show" and would hide the preview after unlocking.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM vode_preview"), 0);
}

TEST_F(VodeList, SearchMatchesTitlesOnly) {
    chat("a", "card-1", 10, "Tea at noon", Json::array({msg("user", "a message about coffee")}));
    chat("b", "card-2", 30, "TEA time");
    // This title and the three after it come in pairs that differ only where `%` and `_` matter,
    // the two wildcards of SQL's LIKE.
    chat("c", "card-1", 20, "100% sure");
    chat("d", "card-1", 25, "100 percent");
    chat("e", "card-1", 26, "snake_case");
    chat("f", "card-1", 27, "snakeXcase");

    auto hits = storage::vode_search(lib.db, "tea", std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    // Case is ignored and the newer chat comes first. Bob's empty character name is left out of
    // the JSON.
    EXPECT_EQ(Json(hits[0]), (Json{{"id", "b"}, {"card_id", "card-2"}, {"card_name", "Bob"}, {"title", "TEA time"},
                                  {"msg_count", 1}, {"updated_at", 30}}));
    EXPECT_EQ(Json(hits[1]).at("card_char_name"), "Ali");

    EXPECT_TRUE(storage::vode_search(lib.db, "coffee", std::nullopt).empty());  // message text is not searched
    EXPECT_TRUE(storage::vode_search(lib.db, "Alice", std::nullopt).empty());   // nor the card name
    // Taken as a wildcard, "0%" would match "100 percent" too; only the title with a real percent
    // sign may be found.
    ASSERT_EQ(storage::vode_search(lib.db, "0%", std::nullopt).size(), 1u);
    EXPECT_EQ(storage::vode_search(lib.db, "e_c", std::nullopt).at(0).id, "e");
    // As a wildcard the underscore would also match the X in "snakeXcase" and give two hits.
    EXPECT_EQ(storage::vode_search(lib.db, "e_c", std::nullopt).size(), 1u);
    // An empty query matches every title, so only the limit cuts the list.
    EXPECT_EQ(storage::vode_search(lib.db, "", 2).size(), 2u);

    lib.drop_card_keep_chats("card-2");
    // Dropping Bob's card takes "TEA time" out of the results, although its chat row remains.
    EXPECT_EQ(storage::vode_search(lib.db, "tea", std::nullopt).size(), 1u);
}

TEST_F(VodeList, SearchAnswersTenByDefault) {
    // The times run from 1 to 12, which makes c11 the newest.
    for (int i = 0; i < 12; ++i) chat("c" + std::to_string(i), "card-1", i + 1, "same title");
    // A chat without a title is skipped, even for an empty query, so c10 leads the results and
    // eleven of the twelve chats can be found.
    lib.exec("UPDATE chats SET title=NULL WHERE id='c11'");
    const auto hits = storage::vode_search(lib.db, "", std::nullopt);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits[0].id, "c10");
    EXPECT_EQ(storage::vode_search(lib.db, "", 100).size(), 11u);
}

}  // namespace
