// Companion-site links: the link itself, the scan and update marks, the rows and the presence probe.
#include "storage/card_site.hpp"

#include <gtest/gtest.h>

#include "core/file_read.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::card;
using ovik::test::error_of;
using Json = nlohmann::json;

namespace {

// Checks that a link to the companion site is kept twice, as given in the card's stored document
// and in a normalised form in its database row. The fixture's helpers write a link, read the row
// as one string and load the document, so both sides can be compared after each change. Later
// tests cover marks written in batches, the listing built from the rows, and the decoding of a
// batch from JSON. Upper-case digits in this id make the normalising visible.
const std::string kUpper = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";

struct Site : test::CardShelf {
    void link(const std::string& id, const std::string& ovik, std::optional<std::int64_t> vid,
              std::optional<std::int64_t> num) {
        card_set_ovik_link(v.vault, db, id, ovik, vid, num);
    }
    // Joins six columns into one string such as "-|-|-|1|-|-". The IFNULL calls are needed because
    // joining anything with NULL in SQL gives NULL for the whole expression.
    std::string row(const std::string& id) {
        auto conn = db.lock();
        auto stmt = conn->prepare(
            "SELECT IFNULL(ovik_id,'-') || '|' || IFNULL(ovik_version_id,'-') || '|' || IFNULL(ovik_version_num,'-') || "
            "'|' || IFNULL(site_scanned,'-') || '|' || IFNULL(update_status,'-') || '|' || IFNULL(update_version_num,'-') "
            "FROM cards WHERE id=?1");
        stmt.bind_all(id).query_row();
        return stmt.get_text(0);
    }
    Json doc(const std::string& id) { return *card_stored_load(v.vault, db, id); }
};

TEST(CardSiteLink, DocumentAsGivenRowDerived) {
    Site s;
    s.save(card("c", "C"));
    // Update marks set beforehand show that linking clears them: every expected row below ends in
    // "-|-".
    s.exec("UPDATE cards SET update_status='new', update_version_num=4");
    struct Case {
        std::optional<std::int64_t> vid, num;
        Json doc_version;  // null: removed
        std::string row;
    };
    const std::string lower = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    // The cases run in order on one card. Without a number the version written by the first case
    // leaves the document. With id 0 the document keeps the version, but both version columns in
    // the row become NULL.
    const std::vector<Case> cases = {
        {7, 3, {{"id", 7}, {"number", 3}}, lower + "|7|3|1|-|-"},
        {7, std::nullopt, nullptr, lower + "|-|-|1|-|-"},
        {0, 3, {{"id", 0}, {"number", 3}}, lower + "|-|-|1|-|-"},
    };
    for (const auto& c : cases) {
        s.link("c", kUpper, c.vid, c.num);
        const Json d = s.doc("c");
        EXPECT_EQ(d["ovik_id"], kUpper);
        // A missing key is read as null here, which is how the table writes "removed".
        EXPECT_EQ(d.contains("ovik_version") ? d["ovik_version"] : Json(nullptr), c.doc_version);
        EXPECT_EQ(s.row("c"), c.row);
    }
    const auto before = core::read_file(s.blobs() + "/c.blob");
    EXPECT_EQ(error_of([&] { s.link("c", "abc", 1, 1); }), "Not a valid OVIK card ID.");
    EXPECT_EQ(core::read_file(s.blobs() + "/c.blob"), before);  // byte-identical
    EXPECT_EQ(error_of([&] { s.link("ghost", kUpper, 1, 1); }), "card not found: ghost");
    // With the row still there but its file gone, the error speaks of the file, unlike the unknown
    // id above.
    std::filesystem::remove(s.blobs() + "/c.blob");
    EXPECT_EQ(error_of([&] { s.link("c", kUpper, 1, 1); }),
              "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
              "re-importing them.");
}

TEST(CardSiteMarks, SetRescanRowsAndPresence) {
    Site s;
    for (const char* id : {"a", "b", "c", "d", "e"}) s.save(card(id, id));
    s.link("a", kUpper, 2, 2);
    // Linking marks a card as scanned, so the 4 are the unlinked cards. The listing further down
    // still shows a as scanned.
    EXPECT_EQ(cards_site_rescan(s.db), 4);
    // A false mark is stored as NULL, not 0, as the row of d shows. An id without a card is passed
    // over and doesn't fail the batch.
    cards_site_set(s.db, {{"b", true, std::nullopt, std::nullopt},
                          {"c", false, "new", std::nullopt},
                          {"d", false, std::nullopt, std::nullopt},
                          {"ghost", true, "x", 1}});
    EXPECT_EQ(s.row("b"), "-|-|-|1|-|-");
    EXPECT_EQ(s.row("c"), "-|-|-|-|new|-");
    EXPECT_EQ(s.row("d"), "-|-|-|-|-|-");

    // Makes the third update of the next batch fail, after a and b have had their turn.
    s.exec("CREATE TRIGGER refuse BEFORE UPDATE OF site_scanned ON cards WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(error_of([&] {
                  cards_site_set(s.db, {{"a", false, "x", 9}, {"b", false, "y", 9}, {"c", true, {}, {}}, {"d", true, {}, {}}, {"e", true, {}, {}}});
              }),
              "refused");
    // Still scanned and without "y", so the batch was undone as a whole.
    EXPECT_EQ(s.row("b"), "-|-|-|1|-|-");

    // The listing tells whether the column was ever filled, not its value: 0 gives true and NULL
    // gives false.
    s.exec("UPDATE cards SET ovik_indexed=0 WHERE id='e'; UPDATE cards SET ovik_indexed=NULL WHERE id='d'");
    nlohmann::ordered_json rows = cards_site_rows(s.db);
    for (const auto& r : rows) {
        if (r["id"] == "a") {
            // Comparing the whole text pins the key order and the lower-case id.
            EXPECT_EQ(r.dump(), R"({"id":"a","ovik_id":"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d","ovik_version_id":2,"indexed":true,"site_scanned":true})");
        } else if (r["id"] == "e") {
            EXPECT_TRUE(r["indexed"].get<bool>());
        } else if (r["id"] == "d") {
            EXPECT_FALSE(r["indexed"].get<bool>());
        }
    }
    // The answer follows the order asked for and keeps repeats; only the unknown id drops out.
    EXPECT_EQ(cards_present(s.db, {"a", "missing", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(cards_present(s.db, {}).empty());
    test::CardLibrary empty;
    EXPECT_TRUE(cards_site_rows(empty.db).empty());
}

TEST(CardSiteUpdateForm, ArrayAndObject) {
    using D = ipc::ArgDecoder<std::vector<CardSiteUpdate>>;
    // In the array form the positions are id, scanned mark, status and version number, and
    // trailing ones may be left out. Null skips a position in the middle.
    const auto u = D::decode(Json::parse(R"([["a"], ["b", true, "new"], ["c", false, null, 3], {"id": "d", "update_status": "x"}])"));
    ASSERT_EQ(u.size(), 4u);
    EXPECT_FALSE(u[0].scanned);
    EXPECT_TRUE(u[1].scanned);
    EXPECT_EQ(u[1].update_status, "new");
    EXPECT_EQ(u[2].update_version_num, 3);
    EXPECT_EQ(u[3].update_status, "x");
    // These are an empty entry, one with five items, a number as the id, a text as the mark and a
    // fractional version number.
    for (const char* bad : {R"([[]])", R"([["a", true, "x", 1, 2]])", R"([[1]])", R"([["a", "yes"]])", R"([["a", false, null, 1.5]])"})
        EXPECT_NE(error_of([&] { D::decode(Json::parse(bad)); }), "<no error>") << bad;
}

}  // namespace
