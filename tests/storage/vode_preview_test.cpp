// The preview of a chat row: shown text of a message, token estimate and stored usage.
#include <gtest/gtest.h>

#include "storage/vode_preview.hpp"

using namespace ovik::storage;
using Json = nlohmann::json;

namespace {

// Leaves the usage key out when no usage is given, so a chat without stored usage differs from one
// whose usage object holds zeros.
Json chat(Json messages, Json usage = nullptr) {
    Json doc = {{"messages", std::move(messages)}};
    if (!usage.is_null()) doc["usage"] = std::move(usage);
    return doc;
}

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

TEST(VodePreviewText, ChoosesTheShownText) {
    struct Case {
        const char* name;
        Json message;
        std::optional<std::pair<std::string, std::string>> shown;
    };
    // A swipe index past the end shows empty text and does not fall back to content, while an
    // empty swipes array does. The index 1.5 behaves like 0. Text after the last closing think
    // marker is kept, and trimming also removes a no-break space.
    const Case cases[] = {
        {"second swipe", {{"role", "assistant"}, {"content", "c"}, {"swipes", {"s0", "s1"}}, {"swipeIndex", 1}}, {{"assistant", "s1"}}},
        {"swipe index past the end", {{"role", "assistant"}, {"content", "c"}, {"swipes", {"s0", "s1"}}, {"swipeIndex", 5}}, {{"assistant", ""}}},
        {"fractional swipe index", {{"role", "assistant"}, {"swipes", {"s0", "s1"}}, {"swipeIndex", 1.5}}, {{"assistant", "s0"}}},
        {"user swipes are not read", {{"role", "user"}, {"content", "c"}, {"swipes", {"s0"}}}, {{"user", "c"}}},
        {"empty swipes use content", {{"role", "assistant"}, {"content", "c"}, {"swipes", Json::array()}}, {{"assistant", "c"}}},
        {"reasoning dropped", {{"role", "assistant"}, {"content", "<think>hm</think>  reply \n"}}, {{"assistant", "reply"}}},
        {"last think marker", {{"role", "user"}, {"content", "a</think>b</think>\u00a0c"}}, {{"user", "c"}}},
        {"system", {{"role", "system"}, {"content", "c"}}, std::nullopt},
        {"role case", {{"role", "User"}, {"content", "c"}}, std::nullopt},
        {"no role", {{"content", "c"}}, std::nullopt},
        {"content not text", {{"role", "user"}, {"content", 3}}, {{"user", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = vode_preview_text(c.message);
        // Ends the test on a mismatch, because the block below reads c.shown whenever got holds a
        // value.
        ASSERT_EQ(got.has_value(), c.shown.has_value());
        if (got) {
            EXPECT_EQ(got->role, c.shown->first);
            EXPECT_EQ(got->text, c.shown->second);
        }
    }
}

TEST(VodePreviewBuild, PicksTheLastMessageWithText) {
    // Index 5 lies past the single swipe, so this message shows empty text. The choice passes over
    // it and the system message and settles on the user's text.
    const Json swiped = {{"role", "assistant"}, {"content", "content"}, {"swipes", {"s0"}}, {"swipeIndex", 5}};
    auto p = vode_preview_build(chat(Json::array({user("before"), swiped, {{"role", "system"}, {"content", "sys"}}})));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->role, "user");
    EXPECT_EQ(p->text, "before");
}

TEST(VodePreviewBuild, CutsTheTextButCountsAllOfIt) {
    auto p = vode_preview_build(chat(Json::array({user(std::string(2500, 'a'))})));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, std::string(2000, 'a'));
    // The full 2500 characters divided by four give 625, plus 4 for the message. Counting after
    // the cut would give 500 + 4.
    EXPECT_EQ(p->tokens, 625u + 4u);

    // Characters, not bytes: 2001 two-byte letters keep 2000 of them.
    std::string wide;
    for (int i = 0; i < 2001; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(vode_preview_build(chat(Json::array({user(wide)})))->text.size(), 4000u);
}

TEST(VodePreviewBuild, EstimatesTokensPerMessage) {
    struct Case {
        const char* name;
        Json message;
        std::uint64_t tokens;
    };
    // Characters are summed, divided by four rounding up, and 4 is added per message: "abcde"
    // gives 2 + 4. Each picture adds 1100, so two give 2200 + 4. In the files case "ab" and
    // "cdefgh" make 8 characters, hence 2 + 4; the file without text and the bare 7 add nothing.
    // An empty message does not even get the 4.
    const Case cases[] = {
        {"five letters", user("abcde"), 6},
        {"two pictures", {{"role", "user"}, {"content", ""}, {"images", {1, 2}}}, 2204},
        {"empty", user(""), 0},
        {"letter and emoji", user("a\xF0\x9F\x98\x80"), 5},
        {"files count", {{"role", "user"}, {"content", "ab"}, {"files", {{{"text", "cdefgh"}}, {{"name", "x"}}, 7}}}, 6},
        {"system adds nothing", {{"role", "system"}, {"content", "abcdefgh"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One recorded call makes a preview exist even for the cases that have no text to show, so
        // their token count can be checked.
        auto p = vode_preview_build(chat(Json::array({c.message}), {{"calls", 1}}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->tokens, c.tokens);
    }
}

TEST(VodePreviewBuild, UsageAndTheNothingToPreviewCase) {
    const Json sys = {{"role", "system"}, {"content", "s"}};
    // Zero calls and no shown text leave nothing to preview. Messages that are not an array, or
    // are absent, end the same way without an error.
    EXPECT_FALSE(vode_preview_build(chat(Json::array({sys}), {{"calls", 0}})));
    EXPECT_FALSE(vode_preview_build(Json{{"messages", "x"}}));
    EXPECT_FALSE(vode_preview_build(Json::object()));

    auto p = vode_preview_build(chat(Json::array({sys}), {{"calls", 3}, {"prompt", 100}, {"completion", 20}, {"measuredCalls", 2}}));
    ASSERT_TRUE(p);
    // Prompt 100 and completion 20 add up to the used 120. Recorded calls are reason enough for a
    // preview, with role and text left empty.
    EXPECT_EQ(*p, (VodePreview{"", "", 0, 120, 3, 2}));

    // Negative, fractional and text values each read as 0, while measuredCalls stays 4 even though
    // calls became 0.
    p = vode_preview_build(chat(Json::array({user("x")}), {{"calls", -1}, {"prompt", 1.5}, {"completion", "7"}, {"measuredCalls", 4}}));
    EXPECT_EQ(*p, (VodePreview{"user", "x", 5, 0, 0, 4}));
}

TEST(VodePreviewJson, StoredFormRoundTripsAndNeedsAllSixKeys) {
    const VodePreview p{"assistant", "hi \"there\"", 7, 120, 3, 2};
    EXPECT_EQ(vode_preview_json(p), R"({"role":"assistant","text":"hi \"there\"","tokens":7,"used":120,"usedCalls":3,"usedMeasured":2})");
    EXPECT_EQ(vode_preview_read(vode_preview_json(p)), p);
    // An unknown key is ignored, but a missing usedMeasured or a negative count below makes the
    // read return nothing.
    EXPECT_EQ(vode_preview_read(R"({"role":"","text":"","tokens":0,"used":0,"usedCalls":0,"usedMeasured":0,"extra":1})"),
              (VodePreview{}));
    EXPECT_FALSE(vode_preview_read(R"({"role":"","text":"","tokens":0,"used":0,"usedCalls":0})"));
    EXPECT_FALSE(vode_preview_read(R"({"role":"","text":"","tokens":-1,"used":0,"usedCalls":0,"usedMeasured":0})"));
    EXPECT_FALSE(vode_preview_read("not json"));
}

}  // namespace
