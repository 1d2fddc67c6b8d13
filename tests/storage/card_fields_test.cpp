// Row values derived from card and chat documents.
#include <gtest/gtest.h>

#include "storage/card_fields.hpp"
#include "storage/vode_fields.hpp"

using namespace ovik::storage;
using Json = nlohmann::json;

// Checks the values that a row takes from a card or chat document, with no database involved.
// Documents are built in place, often with wrong types or blank values, and passed to functions
// that return the row fields, the search text, the site link or the tag list. The cases show which
// source wins when several are present, and when a value is absent, not merely empty.
TEST(CardRowFields, ShownNameCharNameAndDefaults) {
    struct Case {
        Json doc;
        std::string name;
        // No name at all gives nullopt, while an empty name gives "". The two must stay apart.
        std::optional<std::string> char_name;
    };
    // A blank `char_ui_name` is ignored in favour of `name`; one with text is used as it stands,
    // spaces included. "Untitled" appears only when the name is missing, not when it is empty.
    const Case cases[] = {
        {Json{{"data", {{"name", "Mira"}, {"metadata", {{"char_ui_name", "   "}}}}}}, "Mira", "Mira"},
        {Json{{"data", {{"name", "Mira"}, {"metadata", {{"char_ui_name", " Mira "}}}}}}, " Mira ", "Mira"},
        {Json{{"data", Json::object()}}, "Untitled", std::nullopt},
        {Json{{"data", {{"name", ""}}}}, "", ""},
    };
    for (const auto& c : cases) {
        const auto m = card_row_fields(c.doc, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(m.name, c.name) << c.doc;
        EXPECT_EQ(m.char_name, c.char_name) << c.doc;
    }
}

TEST(CardRowFields, SourceFavouriteTagsNotesFeatures) {
    Json doc = {{"id", "c1"},
                {"imported_from", nullptr},
                {"org", {{"favorite", 1}, {"tags", {"a,b", " a  b ", "A b", "", 7}}, {"notes", ""}}},
                {"data", {{"creator", "Old"}, {"metadata", {{"features", Json::object()}, {"creator", ""}}}}}};
    auto m = card_row_fields(doc, "f1", "image/png", "edited");
    EXPECT_EQ(m.id, "c1");
    // With `imported_from` null the source falls back to "ovik_card". An object with an empty
    // `format`, as set further down, gives "" instead.
    EXPECT_EQ(m.spec_source, "ovik_card");
    // The document holds the number 1, and only a real boolean counts as a favourite.
    EXPECT_FALSE(m.favorite);
    // "a,b" and " a  b " both clean up to "a b", so the second is dropped. "A b" stays because
    // case matters, and the empty text and the number are skipped.
    EXPECT_EQ(m.tags, (std::vector<std::string>{"a b", "A b"}));
    EXPECT_EQ(m.notes, std::nullopt);
    EXPECT_EQ(m.features, std::nullopt);
    EXPECT_EQ(m.creator, "");  // metadata.creator wins even when empty
    EXPECT_EQ(m.folder_id, "f1");
    EXPECT_EQ(m.image, "image/png");
    EXPECT_EQ(m.auto_tag, "edited");
    EXPECT_GT(m.updated_at, 0);

    doc["imported_from"] = {{"format", ""}};
    EXPECT_EQ(card_row_fields(doc, {}, {}, {}).spec_source, "");
    // The same empty object that gave no `features` in the row is written out as "{}" by this
    // function.
    EXPECT_EQ(card_features_text(doc["data"]), "{}");
    doc["data"]["metadata"]["features"] = {{"persona", 1}, {"card_type", "x"}};
    // The keys come out sorted, not in the order they were written, because nlohmann keeps object
    // keys in order.
    EXPECT_EQ(card_features_text(doc["data"]), R"({"card_type":"x","persona":1})");
}

TEST(CardRowFields, PageFormOmitsAndNulls) {
    const auto m = card_row_fields(Json{{"data", {{"name", ""}}}}, std::nullopt, std::nullopt, std::nullopt);
    Json j = m;
    EXPECT_EQ(j["char_name"], "");  // an empty name is still a name; only the list reads it as absent
    EXPECT_TRUE(j["folder_id"].is_null());
    EXPECT_TRUE(j["notes"].is_null());
    // contains() is needed here, since operator[] on a non-const Json would add a missing key as
    // null.
    EXPECT_FALSE(j.contains("features"));
    EXPECT_FALSE(j.contains("ovik_version_id"));
    EXPECT_EQ(j["vode_count"], 0);
}

TEST(CardSearchText, OrderTrimAndLibraryTagsOnly) {
    // The author's tags in the metadata stay out of the search text; only `org.tags` goes in.
    EXPECT_EQ(card_search_text(Json{{"org", {{"tags", {"x"}}}}, {"data", {{"metadata", {{"tags", {"author"}}}}}}}), "x");
    Json doc = {{"data",
                 {{"name", " Mira "},
                  {"personality", {{"core", "brave"}, {"behavior_rules", {"r1", 3, " "}}}},
                  {"metadata", {{"char_ui_name", "M"}, {"notes", "n"}}},
                  {"scenario", "s"}}},
                {"org", {{"notes", "o"}}}};
    // Each part takes one line in a fixed order: shown name, name, personality, scenario, then
    // both notes. " Mira " is trimmed, and the number and the blank rule are left out.
    EXPECT_EQ(card_search_text(doc), "M\nMira\nbrave\nr1\ns\nn\no");
    EXPECT_EQ(card_search_text(Json::object()), "");
}

TEST(CardSiteFields, ValidatesTheLink) {
    const std::string id = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    // Both arguments are Json and not typed values, so the cases can pass a number or null where
    // an id or a version belongs.
    auto with = [&](Json id_value, Json version) {
        return card_site_fields(Json{{"ovik_id", std::move(id_value)}, {"ovik_version", std::move(version)}});
    };
    auto ok = with(id, {{"id", 5}, {"number", 2}});
    // An id in mixed case is accepted and stored in lower case.
    EXPECT_EQ(ok.ovik_id, "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_EQ(ok.version_id, 5);
    EXPECT_EQ(ok.version_num, 2);
    // A version needs a positive whole id and a whole number. If either part is bad both are
    // dropped, but the card id is kept.
    for (Json bad_version : {Json{{"id", 5}}, Json{{"id", 0}, {"number", 2}}, Json{{"id", -1}, {"number", 2}},
                             Json{{"id", 5}, {"number", 2.5}}, Json(nullptr)}) {
        auto f = with(id, bad_version);
        EXPECT_TRUE(f.ovik_id.has_value());
        EXPECT_FALSE(f.version_id.has_value()) << bad_version;
        EXPECT_FALSE(f.version_num.has_value()) << bad_version;
    }
    // The first id has the right length with a digit where a hyphen belongs, the second is one
    // digit short, the third ends in "g" and the last is a number. Without a valid id the good
    // version is dropped as well.
    for (Json bad_id : {Json("0a1b2c3d00000-4000-8000-00000000abcd"), Json("0a1b2c3d-0000-4000-8000-00000000abc"),
                        Json("0a1b2c3d-0000-4000-8000-00000000abcg"), Json(12)}) {
        auto f = with(bad_id, {{"id", 5}, {"number", 2}});
        EXPECT_FALSE(f.ovik_id || f.version_id || f.version_num) << bad_id;
    }
}

TEST(CardExtras, ArtAndGenerators) {
    EXPECT_EQ(card_extras(Json{{"assets", {{{"type", "icon"}}, {{"type", "x_gallery"}}}}}), "art");
    EXPECT_EQ(card_extras(Json{{"generators", {1}}}), "gens");
    // When both are present "art" comes first, joined by a comma.
    EXPECT_EQ(card_extras(Json{{"assets", {{{"type", "background"}}}}, {"generators", {1}}}), "art,gens");
    // The asset type is matched by exact case, and an empty generator list counts as none.
    EXPECT_EQ(card_extras(Json{{"assets", {{{"type", "Background"}}}}, {"generators", Json::array()}}), "");
}

TEST(CardTextFields, FirstTextWins) {
    // An empty `general_description` is still text and wins over `description`. The number in
    // `world_setting_context` is not text, so `scenario` is used.
    auto [d, p, s] = card_text_fields(Json{{"general_description", ""}, {"description", "d"}, {"personality", "p"},
                                           {"world_setting_context", 3}, {"scenario", "s"}});
    EXPECT_EQ(d, "");
    EXPECT_EQ(p, "p");
    EXPECT_EQ(s, "s");
}

TEST(DedupTags, NormalisesUnicodeSpaceAndKeepsFirst) {
    // The no-break space and the em space count as whitespace and shrink to one plain space, which
    // makes the first two tags equal. Two commas in a row also give a single space.
    EXPECT_EQ(dedup_tags({"a\u00a0\u2003b", "a b", "x,,y", "  "}), (std::vector<std::string>{"a b", "x y"}));
}

TEST(VodeFields, TempPersonaAndGroupSize) {
    // The blank `displayName` is passed over and `name` is trimmed to "N". With neither, the
    // result below is "You".
    EXPECT_EQ(vode_temp_persona(Json{{"personaId", "p"}, {"tempPersona", {{"id", "p"}, {"displayName", " "}, {"name", " N "}}}}), "N");
    EXPECT_EQ(vode_temp_persona(Json{{"personaId", "p"}, {"tempPersona", {{"id", "p"}}}}), "You");
    // The ids match, but one that starts with "adv_" gives no temporary persona. The next case
    // gives none because the ids differ.
    EXPECT_EQ(vode_temp_persona(Json{{"personaId", "adv_p"}, {"tempPersona", {{"id", "adv_p"}, {"name", "N"}}}}), std::nullopt);
    EXPECT_EQ(vode_temp_persona(Json{{"personaId", "q"}, {"tempPersona", {{"id", "p"}, {"name", "N"}}}}), std::nullopt);
    // Only distinct, non-empty texts count: "a" and "b", without the repeated "a", the "" and the
    // 3.
    EXPECT_EQ(vode_group_size(Json{{"groupMembers", {"a", "b", "a", "", 3}}}), 2);
    EXPECT_EQ(vode_group_size(Json{{"groupMembers", "a"}}), 0);
}
