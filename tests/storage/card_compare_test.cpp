// The meaningful-change test of card versions.
#include <gtest/gtest.h>

#include "storage/card_compare.hpp"

using namespace ovik::storage;
using Json = nlohmann::json;

namespace {

// Pins down when two versions of a card count as different, and the text helpers for that
// comparison. Differences of form, such as a text against an equivalent object or a missing value
// against an empty one, must not count as an edit. Documents are built around a `data` object and
// passed in pairs to card_content_changed. The version link beside `data` is weighed too, and can
// settle the answer whatever the content says.
Json doc_with(Json data) { return Json{{"data", std::move(data)}}; }

}  // namespace

TEST(CardContentChanged, FormDifferencesAreNoEdit) {
    struct Case {
        const char* what;
        Json previous, next;
        bool changed;
    };
    // Some rows come in pairs that mark a limit. Example text is split at <START> in any letter
    // case and trimmed, giving "one" and "two", but their order matters. Paragraph order is
    // ignored only when one side is an array. Null, "", false and [] equal a missing value, while
    // 0 does not. 1 and 1.0 differ here, although nlohmann's own == calls them equal.
    const Case cases[] = {
        {"only author tags differ", doc_with({{"name", "A"}, {"metadata", {{"tags", {"x"}}}}}),
         doc_with({{"name", "A"}, {"metadata", {{"tags", {"y", "z"}}}}}), false},
        {"speech style text vs object", doc_with({{"personality", {{"speech_style", "calm"}}}}),
         doc_with({{"personality", {{"speech_style", {{"tone", "calm"}, {"verbosity", ""}, {"format", ""}}}}}}), false},
        {"examples text with markers", doc_with({{"dialogue", {{"dialogue_examples", "<START>one<start>  two  "}}}}),
         doc_with({{"dialogue", {{"dialogue_examples", {"one", "two"}}}}}), false},
        {"examples in another order", doc_with({{"dialogue", {{"dialogue_examples", "<START>one<start>  two  "}}}}),
         doc_with({{"dialogue", {{"dialogue_examples", {"two", "one"}}}}}), true},
        {"description array vs text, either order", doc_with({{"general_description", {"p1", "p2"}}}),
         doc_with({{"general_description", "p2\n\np1"}}), false},
        {"two texts with paragraphs swapped", doc_with({{"general_description", "p1\n\np2"}}),
         doc_with({{"general_description", "p2\n\np1"}}), true},
        {"missing vs empty values", doc_with({{"a", nullptr}, {"b", ""}, {"c", false}, {"d", Json::array()}}),
         doc_with({{"e", {{"x", ""}}}}), false},
        {"zero is not empty", doc_with(Json::object()), doc_with({{"n", 0}}), true},
        {"integer and float differ", doc_with({{"n", 1}}), doc_with({{"n", 1.0}}), true},
        {"one more greeting, even empty", doc_with({{"dialogue", {{"greetings", {"hi"}}}}}),
         doc_with({{"dialogue", {{"greetings", {"hi", ""}}}}}), true},
        {"a real edit", doc_with({{"description", "old"}}), doc_with({{"description", "new"}}), true},
        {"non-object lorebook entry dropped before counting",
         doc_with({{"world", {{"worldbook_entries", Json::array({"junk", {{"keys", "k1"}}})}}}}),
         doc_with({{"world", {{"worldbook_entries", Json::array({{{"keys", {"k1"}}}})}}}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(card_content_changed(c.previous, c.next), c.changed) << c.what;
}

TEST(CardContentChanged, SiteVersionChangeIsNeverAnEdit) {
    Json a = doc_with({{"description", "one"}});
    Json b = doc_with({{"description", "two"}});
    a["ovik_version"] = {{"id", 1}, {"number", 1}};
    b["ovik_version"] = {{"id", 2}, {"number", 2}};
    // The descriptions differ, but so do the version links, and that alone makes the answer false.
    EXPECT_FALSE(card_content_changed(a, b));
    b.erase("ovik_version");
    // A link on one side only also counts as a version change.
    EXPECT_FALSE(card_content_changed(a, b));
    // With equal links the content is compared again, and "one" against "two" is an edit.
    b["ovik_version"] = a["ovik_version"];
    EXPECT_TRUE(card_content_changed(a, b));
}

TEST(CardContentChanged, InputsAreLeftAlone) {
    const Json prev = doc_with({{"personality", {{"speech_style", "calm"}}}, {"metadata", {{"tags", {"t"}}}}});
    const Json copy = prev;
    // The result is not used; the call is made to show that normalising works on copies.
    card_content_changed(prev, prev);
    EXPECT_EQ(prev, copy);
}

TEST(JsonTextHelpers, TextEmptinessAndParagraphs) {
    // nlohmann sorts object keys, so "a" comes before "b". The blank text and the boolean are
    // dropped, the number is kept, and the parts are joined by an empty line.
    EXPECT_EQ(json_text(Json::parse(R"({"b":"two","a":["one","  ",3,true]})")), "one\n\n3\n\ntwo");
    EXPECT_EQ(json_text(1.5), "1.5");
    EXPECT_EQ(json_text(1e20), "1e20");
    // Emptiness goes all the way down: an object holding only empty values is itself empty.
    EXPECT_TRUE(json_is_empty(Json::parse(R"({"a":{"b":[]},"c":null})")));
    EXPECT_FALSE(json_is_empty(true));
    // Splitting at each pair of newlines gives "b", "a", "" and "ab". The empty piece is kept and
    // sorts first, hence the leading newlines.
    EXPECT_EQ(paragraphs_sorted("b\n\na\n\n\n\nab"), "\n\na\n\nab\n\nb");
    EXPECT_TRUE(same_content(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":""})")));
}
