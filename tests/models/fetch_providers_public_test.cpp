/*
 * Checks that provider settings reach the page without their keys. Objects in a stored list get a
 * blank apiKey and a hasKey flag, and the text view adds a keyHint with the end of the key. The
 * first two tests pass JSON text straight to providers_redacted; the last one goes through the
 * commands, which read their own entry from a vault database and need the vault unlocked.
 */
#include "models/providers_public.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "models/fetch_support.hpp"

namespace ovik::models {
namespace {

using test::Json;

TEST(ProvidersPublic, BlanksEveryKeyAndHintsAtTextProviderKeys) {
    const Json stored = Json::array({
        Json{{"id", "a"}, {"apiKey", "sk-abcdefgh1234"}, {"baseUrl", "https://api.test/v1"}, {"models", {"m1"}}},
        Json{{"id", "b"}, {"apiKey", "abcd"}},          // four characters: no hint
        Json{{"id", "c"}, {"apiKey", "abcde"}},         // five: the last four
        Json{{"id", "d"}},                              // no key at all
        Json{{"id", "e"}, {"apiKey", 12345}},           // not text: no key
        Json{{"id", "f"}, {"apiKey", "xy\xc3\xa9z\xe2\x82\xac"}},  // multi-byte characters
        Json{{"id", "g"}, {"apiKey", ""}, {"hasKey", "stale"}, {"keyHint", "stale"}},
        "not an object",
        42,
    });
    const Json text = Json::parse(providers_redacted(stored.dump(), ProviderView::Text));
    ASSERT_EQ(text.size(), stored.size());
    // Covers the seven objects; the two entries that are not objects are checked after the loop.
    // Hints count characters, not bytes: entry f has five characters in eight bytes, and its last
    // four take seven. In entry g the stale members are overwritten.
    const struct {
        bool has_key;
        const char* hint;
    } expected[] = {{true, "1234"}, {true, ""}, {true, "bcde"}, {false, ""}, {false, ""},
                    {true, "y\xc3\xa9z\xe2\x82\xac"}, {false, ""}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(text[i]["apiKey"], "") << i;
        EXPECT_EQ(text[i]["hasKey"], expected[i].has_key) << i;
        EXPECT_EQ(text[i]["keyHint"], expected[i].hint) << i;
        EXPECT_EQ(text[i]["id"], stored[i]["id"]) << i;
    }
    EXPECT_EQ(text[0]["models"], stored[0]["models"]);
    EXPECT_EQ(text[0]["baseUrl"], stored[0]["baseUrl"]);
    EXPECT_EQ(text[7], "not an object");
    EXPECT_EQ(text[8], 42);

    const Json image = Json::parse(providers_redacted(stored.dump(), ProviderView::Image));
    EXPECT_EQ(image[0]["apiKey"], "");
    EXPECT_EQ(image[0]["hasKey"], true);
    // The image view adds no hint, even for a long key.
    EXPECT_FALSE(image[0].contains("keyHint"));
    EXPECT_FALSE(image[3].contains("keyHint"));
    // Members the page stored itself stay as they were.
    EXPECT_EQ(image[6]["keyHint"], "stale");
}

TEST(ProvidersPublic, ShapesThatAreNotAListGiveAnEmptyList) {
    EXPECT_EQ(providers_redacted(std::nullopt, ProviderView::Text), "[]");
    EXPECT_EQ(providers_redacted("[]", ProviderView::Text), "[]");
    // A list wrapped in an object is not unwrapped.
    EXPECT_EQ(providers_redacted(R"({"providers":[{"apiKey":"secret-key"}]})", ProviderView::Text), "[]");
    EXPECT_EQ(providers_redacted("\"sk-secret\"", ProviderView::Image), "[]");
    try {
        // Text that does not parse is an error, unlike valid JSON of the wrong shape, which gives
        // "[]".
        providers_redacted("[{\"apiKey\": ", ProviderView::Text);
        ADD_FAILURE() << "a broken value was handed out";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("line 1, column"), std::string::npos) << e.what();
    }
}

TEST(ProvidersPublic, CommandsReadTheirOwnStore) {
    test::VaultDb store;
    EXPECT_EQ(providers_public(store.vault, store.db), "[]");
    store.set("providers", R"([{"id":"t","apiKey":"sk-0123456789"}])");
    store.set("image_providers", R"([{"id":"i","apiKey":"img-key-9876"}])");
    // Comparing the whole string also fixes the member order: stored members keep their places and
    // the new ones follow.
    EXPECT_EQ(providers_public(store.vault, store.db), R"([{"id":"t","apiKey":"","hasKey":true,"keyHint":"6789"}])");
    EXPECT_EQ(image_providers_public(store.vault, store.db), R"([{"id":"i","apiKey":"","hasKey":true}])");

    // A locked vault must raise an error; "[]" would look like having no providers.
    store.vault.take_and_wipe();
    try {
        providers_public(store.vault, store.db);
        ADD_FAILURE() << "read a locked vault";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "vault is locked");
    }
}

}  // namespace
}  // namespace ovik::models
