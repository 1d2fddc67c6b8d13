/*
 * Checks how a JSON value becomes an Answer, first by calling net_answer_decode directly and then
 * through the command dispatcher. The direct tests cover the accepted words and the exact error
 * texts. The dispatcher test registers a command whose handler takes an Answer, which makes the
 * decoder run on the named argument and puts its error text behind a prefix with the argument and
 * command names. The texts are compared whole, so a change in wording fails here.
 */
#include "extensions/net_answer.hpp"

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "support/recording_responder.hpp"

namespace ovik::extensions {
namespace {

using ipc::Json;

TEST(NetAnswerDecode, TakesTheFourWordsInBothForms) {
    const std::pair<const char*, Answer> cases[] = {
        {"deny", Answer::Deny}, {"once", Answer::Once}, {"always", Answer::Always}, {"always_all", Answer::AlwaysAll}};
    for (const auto& [word, answer] : cases) {
        EXPECT_EQ(net_answer_decode(Json(word)), answer) << word;
        // The second form is an object whose single key is the word and whose value is null, as in
        // {"once": null}.
        EXPECT_EQ(net_answer_decode(Json{{word, nullptr}}), answer) << word;
    }
}

// Words are matched with exact case. For the object form the number of keys, the word and the
// value are each checked, so {"once": 1} complains about the 1 and an object with two keys is
// refused even though both words are known.
TEST(NetAnswerDecode, FailsWithTheReadersDescription) {
    const std::pair<Json, std::string> cases[] = {
        {"allow", "unknown variant `allow`, expected one of `deny`, `once`, `always`, `always_all`"},
        {"Once", "unknown variant `Once`, expected one of `deny`, `once`, `always`, `always_all`"},
        {"", "unknown variant ``, expected one of `deny`, `once`, `always`, `always_all`"},
        {Json{{"allow", nullptr}}, "unknown variant `allow`, expected one of `deny`, `once`, `always`, `always_all`"},
        {nullptr, "invalid type: null, expected string or map"},
        {3, "invalid type: integer `3`, expected string or map"},
        {true, "invalid type: boolean `true`, expected string or map"},
        {Json::array({"once"}), "invalid type: sequence, expected string or map"},
        {Json{{"once", 1}}, "invalid type: integer `1`, expected unit"},
        {Json{{"once", "x"}}, "invalid type: string \"x\", expected unit"},
        {Json::object(), "invalid value: map, expected map with a single key"},
        {Json{{"once", nullptr}, {"deny", nullptr}}, "invalid value: map, expected map with a single key"},
    };
    for (const auto& [value, text] : cases) {
        // The decoder reports by throwing, so a normal return has to be recorded as a failure by
        // hand. Otherwise a wrongly accepted value would pass unnoticed.
        try {
            net_answer_decode(value);
            ADD_FAILURE() << "accepted " << value.dump();
        } catch (const ipc::DecodeError& e) {
            EXPECT_EQ(e.what(), text) << value.dump();
        }
    }
}

// Through the command table, as the page reaches it.
TEST(NetAnswerDecode, IsTheArgumentDecoderOfTheAnswerKey) {
    ipc::CommandTable table;
    ipc::StateRegistry states;
    // The executor runs each task at once on the calling thread, so no worker thread is needed.
    ipc::Dispatcher dispatcher{table, states, [](std::function<void()> task) { task(); }};
    // The handler returns the answer's number, which makes the decoded value visible in the
    // response: always_all must arrive as 3.
    table.sync("ext_net_answer", [](Answer a) { return static_cast<int>(a); }, {"answer"});
    auto call = [&](Json args) {
        auto r = std::make_shared<test::RecordingResponder>();
        ipc::Invocation inv;
        inv.cmd = "ext_net_answer";
        inv.payload = std::move(args);
        inv.responder = r;
        // The invocation is moved away here, so the responder is also kept in `r` to read the
        // result afterwards.
        EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
        r->wait();
        return r;
    };
    EXPECT_EQ(call(Json{{"answer", "always_all"}})->value, Json(3));
    EXPECT_EQ(call(Json{{"answer", "allow"}})->error,
              "invalid args `answer` for command `ext_net_answer`: unknown variant `allow`, expected one of `deny`, "
              "`once`, `always`, `always_all`");
    // With the key absent the decoder has no value to judge, and the error speaks of the missing
    // key instead of an unknown variant.
    EXPECT_EQ(call(Json::object())->error,
              "invalid args `answer` for command `ext_net_answer`: command ext_net_answer missing required key answer");
}

}  // namespace
}  // namespace ovik::extensions
