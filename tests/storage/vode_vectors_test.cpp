// Chat memory vectors: sealed rows per chat, all or nothing, both row shapes.
#include "storage/vode_vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"

namespace ovik::storage {
namespace {

using test::error_of;
using Json = nlohmann::json;

// Gives each test one card with two chats, v1 and v2, as vectors are kept just for chats that have
// a row. The helpers turn JSON into input rows and read stored rows back in a fixed order.
struct Vectors : ::testing::Test {
    test::CardShelf s;

    void SetUp() override {
        s.save(test::card("c1", "One"));
        for (const auto* id : {"v1", "v2"})
            s.exec(std::string("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('") + id +
                   "', 'c1', 'x', 1, 1)");
    }
    std::vector<VecRowOut> list(const std::string& id) {
        auto rows = vec_list(s.v.vault, s.db, id);
        // Sorting by key keeps the comparisons independent of the order in which vec_list returns
        // its rows.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        return rows;
    }
    static std::vector<VecRowIn> rows(const Json& j) { return ipc::ArgDecoder<std::vector<VecRowIn>>::decode(j); }
};

TEST_F(Vectors, RowShapesReplaceAndIndependentChats) {
    // A row may be an object or a key and value pair in an array, and an unknown field in the
    // object is ignored.
    vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json{{"key", "a"}, {"value", "one"}, {"extra", 1}}, Json::array({"b", "two"})})));
    // A put replaces rows by key and leaves the others: "a" becomes "uno" while "b" stays.
    vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json::array({"a", "uno"})})));
    vec_put(s.v.vault, s.db, "v2", rows(Json::array({Json::array({"a", "other"})})));
    // There is no chat "none", so its row is dropped without an error and the count below is 0.
    vec_put(s.v.vault, s.db, "none", rows(Json::array({Json::array({"a", "lost"})})));
    EXPECT_EQ(list("v1"), (std::vector<VecRowOut>{{"a", "uno"}, {"b", "two"}}));
    EXPECT_EQ(list("v2"), (std::vector<VecRowOut>{{"a", "other"}}));
    EXPECT_EQ(vec_count(s.db, "v1"), 2);
    EXPECT_EQ(vec_count(s.db, "none"), 0);
    // Sealed at rest.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks WHERE blob LIKE '%uno%'"), 0);
    EXPECT_EQ(nlohmann::ordered_json(VecRowOut{"k", "v"}).dump(), R"({"key":"k","value":"v"})");

    // Keys that don't exist are skipped, and an empty key list deletes nothing rather than
    // everything.
    vec_delete(s.db, "v1", {"missing", "b"});
    vec_delete(s.db, "v1", {});
    EXPECT_EQ(list("v1"), (std::vector<VecRowOut>{{"a", "uno"}}));
    vec_clear(s.db, "v1");
    // The sum is 0 + 1: v1 is empty after the clear, and the row of v2 survives.
    EXPECT_EQ(vec_count(s.db, "v1") + vec_count(s.db, "v2"), 1);
}

TEST_F(Vectors, MalformedRowsAreRefused) {
    struct Case {
        Json rows;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::array({Json::array({"a", "b", "c"})}), "invalid length 3, expected fewer elements in array"},
        {Json::array({Json::array({"a"})}), "invalid length 1, expected struct VecRowIn with 2 elements"},
        {Json::array({Json{{"key", "a"}}}), "missing field `value`"},
    };
    // The errors arise while the JSON is decoded, before any database call.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { rows(c.rows); }), c.error) << c.rows.dump();
}

TEST_F(Vectors, AllOrNothingAndLockedVault) {
    vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json::array({"a", "one"})})));
    // The trigger rejects the key "bad", which comes second in the put below. The count staying at
    // 1 shows that "b", inserted before it, was rolled back.
    s.exec("CREATE TRIGGER refuse BEFORE INSERT ON vec_chunks WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(error_of([&] { vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json::array({"b", "x"}), Json::array({"bad", "y"})}))); }), "refused");
    EXPECT_EQ(vec_count(s.db, "v1"), 1);
    // The same check for deletes: "c" goes first, then the trigger aborts on "a", and both rows
    // must still be there.
    s.exec("CREATE TRIGGER keep BEFORE DELETE ON vec_chunks WHEN OLD.key = 'a' BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json::array({"c", "z"})})));
    EXPECT_EQ(error_of([&] { vec_delete(s.db, "v1", {"c", "a"}); }), "kept");
    EXPECT_EQ(vec_count(s.db, "v1"), 2);

    s.lock_vault();
    EXPECT_EQ(error_of([&] { vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json::array({"d", "w"})}))); }), "vault is locked");
    // The key is needed just when there is something to seal or unseal. An empty put and the list
    // of the empty v2 therefore succeed while locked, and counting works without unsealing.
    EXPECT_EQ(error_of([&] { vec_put(s.v.vault, s.db, "v1", {}); }), "<no error>");
    EXPECT_EQ(error_of([&] { list("v1"); }), "vault is locked");
    EXPECT_TRUE(vec_list(s.v.vault, s.db, "v2").empty());
    EXPECT_EQ(vec_count(s.db, "v1"), 2);
    db::Db closed;
    EXPECT_EQ(error_of([&] { vec_count(closed, "v1"); }), "db not initialized");
}

TEST_F(Vectors, ADamagedRowFailsTheList) {
    vec_put(s.v.vault, s.db, "v1", rows(Json::array({Json::array({"a", "one"})})));
    // Stores a value that was never sealed beside a good row. The list fails as a whole instead of
    // skipping the damaged row.
    s.exec("INSERT INTO vec_chunks VALUES ('v1', 'b', 'AAAA')");
    EXPECT_EQ(error_of([&] { list("v1"); }), "not an OVIK blob");
}

}  // namespace
}  // namespace ovik::storage
