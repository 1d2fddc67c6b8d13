// Worldbooks, stories and forge sessions: one family of sealed documents with index rows.
#include "storage/lore/lore_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "storage/vode_support.hpp"
#include "support/error_of.hpp"

namespace ovik::storage {
namespace {

using test::error_of;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Runs three kinds of document through the same save, load, list and delete steps, using a table
// of callbacks so one test body serves them all. A save seals the text into a file named after the
// id and writes an index row; lists answer from the rows alone, while a load needs the row, the
// file and the right vault key. Further tests check the columns derived from a document, what a
// second save keeps, and the order in which a save makes its checks. Each test gets its own
// temporary library.
struct Lore : ::testing::Test {
    test::ChatLibrary s;
};

// A story save may return no row, as it does for a draft; mapping that to JSON null gives all
// three kinds the same reply type.
OJson story_reply(const std::optional<StoryMetaRow>& row) { return row ? OJson(*row) : OJson(nullptr); }

// One kind of the family, driven through its four operations.
struct KindCase {
    const char* kind;
    const char* table;
    // The start of the blob's file name, before the reduced id: a story with id "a/b" is kept in
    // story_a_b.blob.
    const char* prefix;
    Json doc;  // a stored document (a story with one page)
    std::function<OJson(test::ChatLibrary&, const std::string&)> save;
    std::function<std::string(test::ChatLibrary&, const std::string&)> load;
    std::function<OJson(test::ChatLibrary&)> list;
    std::function<void(test::ChatLibrary&, const std::string&)> del;
    // The message a load gives for an unknown id. It is a function because the story's message
    // contains the id, while the other two kinds use a fixed text.
    std::function<std::string(const std::string&)> no_row;
};

// The table is built on the first call and shared by the tests after that, so they must not change
// it. The callbacks take the library as an argument because each test has a fresh one. Only the
// forge save takes a name beside its document, here "Forge".
const std::vector<KindCase>& kinds() {
    static const std::vector<KindCase> all = {
        {"worldbook", "worldbooks", "wb_", Json{{"name", "Lore"}, {"entries", Json::array({1, 2})}},
         [](auto& s, const auto& t) { return OJson(worldbook_save(s.root, s.v.vault, s.db, t)); },
         [](auto& s, const auto& id) { return worldbook_load(s.v.vault, s.db, id); },
         [](auto& s) { return OJson(worldbook_list(s.db)); },
         [](auto& s, const auto& id) { worldbook_delete(s.v.vault, s.db, id); },
         [](const auto&) { return std::string("Query returned no rows"); }},
        {"story", "stories", "story_", Json{{"name", "Tale"}, {"pages", Json::array({"p"})}},
         [](auto& s, const auto& t) { return story_reply(story_save(s.root, s.v.vault, s.db, t)); },
         [](auto& s, const auto& id) { return story_load(s.v.vault, s.db, id); },
         [](auto& s) { return OJson(story_list(s.db)); },
         [](auto& s, const auto& id) { story_delete(s.v.vault, s.db, id); },
         [](const auto& id) { return "story not found: " + id; }},
        {"forge session", "forge_sessions", "forge_", Json{{"messages", Json::array({1, 2, 3})}, {"updatedAt", 5000}},
         [](auto& s, const auto& t) { return OJson(forge_session_save(s.root, s.v.vault, s.db, t, "Forge")); },
         [](auto& s, const auto& id) { return forge_session_load(s.v.vault, s.db, id); },
         [](auto& s) { return OJson(forge_session_list(s.db)); },
         [](auto& s, const auto& id) { forge_session_delete(s.v.vault, s.db, id); },
         [](const auto&) { return std::string("Query returned no rows"); }},
    };
    return all;
}


// Takes the document by value, so the shared table entry keeps its own members and only the copy
// gets the id.
Json with_id(Json doc, const std::string& id) {
    doc["id"] = id;
    return doc;
}

TEST_F(Lore, EachKindRoundTripsItsTextAndFileName) {
    for (const auto& k : kinds()) {
        SCOPED_TRACE(k.kind);
        // Spacing and key order are kept: the text is stored as it came.
        const std::string text = "{ \"z\":1,  " + with_id(k.doc, "a/b\\c:d").dump().substr(1);
        // substr(1) dropped the dump's opening brace, so the text starts with { "z":1, and two
        // spaces. Parsing and dumping it again would lose that spacing, so the equal load below
        // shows the original text was stored.
        const OJson reply = k.save(s, text);
        EXPECT_EQ(reply["id"], "a/b\\c:d");
        // The slash, backslash and colon each become an underscore in the file name, while the row
        // and the reply keep the id as given.
        const fs::path file = fs::path(s.blobs()) / (std::string(k.prefix) + "a_b_c_d.blob");
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(s.text(std::string("SELECT blob_path FROM ") + k.table), file.string());
        EXPECT_EQ(k.load(s, "a/b\\c:d"), text);
        EXPECT_EQ(k.list(s).size(), 1u);
        // What a save returns must equal the row a later list gives, so a caller can use the reply
        // without listing again.
        EXPECT_EQ(k.list(s)[0], reply);

        EXPECT_EQ(error_of([&] { k.load(s, "nope"); }), k.no_row("nope"));
        // Removing only the file separates the two halves: the list still shows the item from its
        // row, but a load reports the missing file.
        fs::remove(file);
        EXPECT_EQ(k.list(s).size(), 1u);
        EXPECT_EQ(error_of([&] { k.load(s, "a/b\\c:d"); }),
                  "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
                  "re-importing them.");
        // A delete works although the file is already gone, and deleting an id that was never
        // saved is not an error.
        k.del(s, "a/b\\c:d");
        k.del(s, "never-saved");
        EXPECT_TRUE(k.list(s).empty());
    }
}

TEST_F(Lore, EachKindRefusesBadInputAndChangesNothing) {
    for (const auto& k : kinds()) {
        SCOPED_TRACE(k.kind);
        const std::string no_id = std::string(k.kind) + " has no id";
        // An array, a bare string and an object with a numeric id are valid JSON but give no
        // string id, so they share one message. Broken JSON, below, only has to fail.
        for (const char* bad : {"[1]", "\"text\"", "{\"id\":7}"}) EXPECT_EQ(error_of([&] { k.save(s, bad); }), no_id);
        EXPECT_NE(error_of([&] { k.save(s, "{"); }), "<no error>");
        // The length 3 is needed: without it the C string would end at the NUL and the id would be
        // just "a".
        EXPECT_EQ(error_of([&] { k.save(s, with_id(k.doc, std::string("a\0b", 3)).dump()); }),
                  std::string("That ") + k.kind + " id is not allowed.");

        // A first save whose file another row names is refused; the owner may save again.
        k.save(s, with_id(k.doc, "x/y").dump());
        // "x/y" and "x:y" both reduce to x_y, so the second save would overwrite the first one's
        // file. The load below confirms that the first text survived the refusal.
        EXPECT_EQ(error_of([&] { k.save(s, with_id(k.doc, "x:y").dump()); }),
                  std::string("this ") + k.kind + "'s id names the same saved file as another " + k.kind +
                      ", so it can't be saved");
        EXPECT_EQ(error_of([&] { k.save(s, with_id(k.doc, "x/y").dump()); }), "<no error>");
        EXPECT_EQ(k.load(s, "x/y"), with_id(k.doc, "x/y").dump());
        EXPECT_EQ(k.list(s).size(), 1u);

        // Emptying the vault locks it. Installing a random key then opens it with the wrong key,
        // so the load gets as far as decrypting and fails there.
        s.v.vault.take_and_wipe();
        EXPECT_EQ(error_of([&] { k.save(s, with_id(k.doc, "z").dump()); }), "vault is locked");
        EXPECT_EQ(error_of([&] { k.load(s, "x/y"); }), "vault is locked");
        s.v.vault.install(test::random_key());
        EXPECT_EQ(error_of([&] { k.load(s, "x/y"); }), "decryption failed (wrong key or corrupt data)");
        // A delete does not need to decrypt the document, so an item that can't be read can still
        // be removed.
        k.del(s, "x/y");
        EXPECT_EQ(s.number(std::string("SELECT count(*) FROM ") + k.table), 0);
    }
}

TEST_F(Lore, DerivedColumnsFollowEachKindsRules) {
    struct Case {
        const char* what;
        std::function<OJson()> save;
        OJson expect;  // the members to compare (times apart)
    };
    // The returned closure runs later, in the loop over the cases, when the parameter doc is gone;
    // that is why it is captured by copy while the fixture is reached by reference. The two
    // helpers below do the same.
    auto wb = [&](Json doc) { return [&, doc] { return OJson(worldbook_save(s.root, s.v.vault, s.db, doc.dump())); }; };
    auto story = [&](Json doc) {
        return [&, doc] { return story_reply(story_save(s.root, s.v.vault, s.db, doc.dump())); };
    };
    auto forge = [&](Json doc, std::string name = "") {
        return [&, doc, name] { return OJson(forge_session_save(s.root, s.v.vault, s.db, doc.dump(), name)); };
    };
    // Wrong types fall back instead of failing: the name 3 becomes "Untitled worldbook", and
    // entries given as an object count as 0. An empty string is a value and is kept, as with the
    // forge mode "", whereas a missing mode becomes "card". For has_card only null or absence
    // means no card, so false counts as one.
    const std::vector<Case> cases = {
        {"empty worldbook name kept", wb({{"id", "w1"}, {"name", ""}, {"entries", Json::object()}}),
         {{"name", ""}, {"entry_count", 0}}},
        {"untitled worldbook", wb({{"id", ""}, {"name", 3}, {"entries", Json::array({1})}}),
         {{"name", "Untitled worldbook"}, {"entry_count", 1}}},
        {"story with an outline beat only", story({{"id", "s1"}, {"outline", Json::array({"beat"})}, {"createdAt", 7}, {"updatedAt", 9}}),
         {{"name", ""}, {"page_count", 0}, {"source_kind", "plot"}, {"created_at", 7}, {"updated_at", 9}}},
        {"story source kind", story({{"id", "s2"}, {"pages", Json::array({1, 2})}, {"source", {{"kind", "vode"}}}, {"name", "N"}, {"updatedAt", 10}}),
         {{"name", "N"}, {"page_count", 2}, {"source_kind", "vode"}}},
        {"forge false card counts", forge({{"id", "f1"}, {"card", false}, {"mode", ""}, {"savedId", ""}, {"updatedAt", 42}}, "F"),
         {{"name", "F"}, {"saved_id", ""}, {"has_card", true}, {"updated_at", 42}, {"mode", ""}, {"subject_id", nullptr}}},
        {"forge null card and defaults", forge({{"id", ""}, {"card", nullptr}, {"subjectId", "c9"}, {"updatedAt", 1.5}}),
         {{"saved_id", nullptr}, {"msg_count", 0}, {"has_card", false}, {"mode", "card"}, {"subject_id", "c9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OJson reply = c.save();
        // Only the listed members are compared, so columns filled from the clock don't upset a
        // case.
        for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(reply[key], value) << key;
    }
    // Stories and forge sessions default their times to the clock: milliseconds and seconds.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // 1.5 is not an integer, so createdAt falls back to the clock. The result is whole seconds
    // times 1000, hence the remainder of 0; the tolerance of 5 seconds allows for a slow run.
    const OJson st = story({{"id", "s3"}, {"pages", Json::array({1})}, {"createdAt", 1.5}})();
    EXPECT_EQ(st["created_at"].get<std::int64_t>() % 1000, 0);
    EXPECT_NEAR(st["created_at"].get<std::int64_t>() / 1000, now, 5);
    const OJson fg = forge({{"id", "f2"}})();
    EXPECT_NEAR(fg["updated_at"].get<std::int64_t>(), now, 5);
    // Lists keep their orders: names bytewise, times newest first.
    const OJson books = OJson(worldbook_list(s.db));
    ASSERT_EQ(books.size(), 2u);
    EXPECT_EQ(books[0]["name"], "");
    // s3 has a clock time in milliseconds, far above the 9 and 10 given to s1 and s2, so it comes
    // first.
    EXPECT_EQ(story_list(s.db)[0].id, "s3");
    const auto sessions = forge_session_list(s.db);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[2].id, "f1");  // 42 sorts below the clock's seconds
    // The exact text fixes the names and order of the members; created_at comes from the clock and
    // is therefore pasted in from the row itself.
    EXPECT_EQ(OJson(sessions[2]).dump(),
              R"({"id":"f1","name":"F","saved_id":"","msg_count":0,"has_card":true,"created_at":)" +
                  std::to_string(sessions[2].created_at) + R"(,"updated_at":42,"mode":"","subject_id":null})");
}

TEST_F(Lore, SecondSavesKeepFirstValuesAndDraftsWriteNothing) {
    worldbook_save(s.root, s.v.vault, s.db, R"({"id":"w","name":"A"})");
    // Setting the stored created_at to 1 makes a kept value distinguishable from a new one, since
    // both saves could fall within the same second.
    s.exec("UPDATE worldbooks SET created_at=1, blob_path=blob_path||'' WHERE id='w'");
    const auto again = worldbook_save(s.root, s.v.vault, s.db, R"({"id":"w","name":"B","entries":[1]})");
    // The reply carries this save's own clock time, while the row keeps its first created_at; name
    // and entry count are replaced, giving "B1".
    EXPECT_GT(again.created_at, 1);
    EXPECT_EQ(s.number("SELECT created_at FROM worldbooks"), 1);
    EXPECT_EQ(s.text("SELECT name || entry_count FROM worldbooks"), "B1");

    story_save(s.root, s.v.vault, s.db, R"({"id":"s","pages":[1],"createdAt":3,"updatedAt":4})");
    story_save(s.root, s.v.vault, s.db, R"({"id":"s","pages":[1,2],"createdAt":99,"updatedAt":5})");
    // The first createdAt of 3 stays and the 99 is ignored, while updated_at and the page count
    // follow the second save.
    EXPECT_EQ(s.text("SELECT created_at || '/' || updated_at || '/' || page_count FROM stories"), "3/5/2");

    // A draft replies null before it looks at the data root or the vault.
    const std::string draft = R"({"id":"s","pages":[],"outline":[]})";
    s.v.vault.take_and_wipe();
    db::DataRoot unset;
    EXPECT_FALSE(story_save(unset, s.v.vault, s.db, draft).has_value());
    // With both the root unset and the vault locked, the message shows which check comes first:
    // the id before the data root, and the root before the vault.
    EXPECT_EQ(error_of([&] { story_save(unset, s.v.vault, s.db, R"({"id":"","pages":[1]})"); }), "story has no id");
    EXPECT_EQ(error_of([&] { story_save(unset, s.v.vault, s.db, R"({"id":"t","pages":[1]})"); }),
              "data root is not set");
    // A worldbook checks the data root before it parses, so even text that is not JSON gets the
    // data root message.
    EXPECT_EQ(error_of([&] { worldbook_save(unset, s.v.vault, s.db, "not json"); }), "data root is not set");
    EXPECT_EQ(s.number("SELECT count(*) FROM stories"), 1);
    EXPECT_EQ(s.number("SELECT page_count FROM stories"), 2);
}

}  // namespace
}  // namespace ovik::storage
