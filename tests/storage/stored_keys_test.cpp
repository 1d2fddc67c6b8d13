// A key or id the page names reaches storage whole or not at all: one holding a NUL (which C
// strings, file names and LIKE patterns cut short) is refused where it would be stored, with
// its kind's text, and nothing is written.
#include <gtest/gtest.h>

#include <functional>

#include "db/content_write.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/card_tags.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_vectors.hpp"
#include "support/error_of.hpp"

namespace ovik::storage {
namespace {

using test::error_of;
using Json = nlohmann::json;

// Passes names holding a NUL to the writing functions and checks the refusal text and, for the
// storage calls, that the database is unchanged. The fixture saves card c1 with the tag "old" and
// adds a chat row v1, so the calls have real targets and the name is what gets refused. The first
// test goes through the storage functions, the second builds db::ContentWrite directly. db and
// vault are references into s, so s must stay declared before them.
struct StoredKeys : ::testing::Test {
    test::CardShelf s;
    db::Db& db = s.db;
    vault::Vault& vault = s.v.vault;

    void SetUp() override {
        Json doc = test::card("c1", "One");
        doc["org"] = {{"tags", {"old"}}};
        s.save(doc);
        // The chat is only an index row; the fixture writes no blob file for it.
        s.exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('v1', 'c1', 'x', 1, 1)");
    }
    // Returns the column's raw text, so any change to the stored tags shows up in a comparison. It
    // relies on the c1 row that SetUp saves.
    std::string tags() {
        auto conn = db.lock();
        auto stmt = conn->prepare("SELECT tags FROM cards WHERE id='c1'");
        stmt.step();
        return stmt.get_text(0);
    }
};

// The explicit length is needed: built from the literal alone, the string would stop at "a".
const std::string kNul("a\0b", 3);

TEST_F(StoredKeys, ANulInAStoredKeyIsRefusedWithItsKindsText) {
    const std::string before = tags();
    // The added tag and the vector key are each paired with a good one ("fine", "k1"). A function
    // that stored entries one by one before checking them all would leave the good one behind.
    const struct {
        const char* what;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"setting key", [&] { settings_write(db, vault, kNul, "x"); }, "That setting key is not allowed."},
        {"added tag", [&] { cards_add_tags(vault, db, {"c1"}, {"fine", kNul}); }, "That tag is not allowed."},
        {"merged tag", [&] { tags_merge(vault, db, {"old"}, kNul); }, "That tag is not allowed."},
        {"rewritten tag", [&] { tags_rewrite(vault, db, {{"old", kNul}}); }, "That tag is not allowed."},
        {"vector key", [&] { vec_put(vault, db, "v1", {{"k1", "x"}, {kNul, "y"}}); }, "That vector key is not allowed."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.what;
    // Looks for both ways the key could have got in: whole, with its NUL, or cut short to 'a'.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM settings WHERE instr(key, char(0)) > 0 OR key = 'a'"), 0);
    EXPECT_EQ(tags(), before);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), 0);  // the batch is refused whole
}

TEST_F(StoredKeys, EveryContentWriteRefusesAnIdWithANul) {
    // Card and Tags share one text, as a tag change is also identified by its card's id.
    const struct {
        db::ContentKind kind;
        std::string error;
    } cases[] = {
        {db::ContentKind::Card, "That card id is not allowed."},
        {db::ContentKind::Tags, "That card id is not allowed."},
        {db::ContentKind::Chat, "That chat id is not allowed."},
        {db::ContentKind::Image, "image key cannot name a file"},
        {db::ContentKind::Lorebook, "That worldbook id is not allowed."},
        {db::ContentKind::Story, "That story id is not allowed."},
        {db::ContentKind::Forge, "That forge session id is not allowed."},
        {db::ContentKind::Extension, "That extension id is not allowed."},
    };
    // The id is checked in the constructor, so the refusal comes before any content could be
    // written through the object.
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { db::ContentWrite write(vault, {c.kind, kNul}); }), c.error)
            << static_cast<int>(c.kind);
    // The counterpart with an ordinary id: construction alone raises nothing, so the errors above
    // come from the NUL.
    EXPECT_EQ(error_of([&] { db::ContentWrite write(vault, {db::ContentKind::Card, "fine"}); }), "<no error>");
}

}  // namespace
}  // namespace ovik::storage
