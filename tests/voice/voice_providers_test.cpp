// The voice-provider settings with their keys blanked.
#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "voice/voice_providers.hpp"

namespace ovik::voice {
namespace {

TEST(VoiceProviders, KeysAreBlankedAndFlaggedInTheStoredOrder) {
    struct Case {
        std::optional<std::string> stored;
        std::string result;
    };
    // A key already present keeps its place and a missing one is appended, speech output before
    // input. The flag is true only for a non-empty string: "sk-1" gives true, while "" and 7 give
    // false. Entries that are not objects, and input without a providers array, come back as they
    // were.
    const Case cases[] = {
        {std::nullopt, ""},
        {R"({"z":1,"providers":[{"name":"a","ttsApiKey":"sk-1"},{"sttApiKey":"","ttsApiKey":7},"text",{}],"a":2})",
         R"({"z":1,"providers":[{"name":"a","ttsApiKey":"","hasTtsKey":true,"sttApiKey":"","hasSttKey":false},)"
         R"({"sttApiKey":"","ttsApiKey":"","hasTtsKey":false,"hasSttKey":false},"text",)"
         R"({"ttsApiKey":"","hasTtsKey":false,"sttApiKey":"","hasSttKey":false}],"a":2})"},
        {R"({"providers":{"ttsApiKey":"x"}})", R"({"providers":{"ttsApiKey":"x"}})"},
        {R"([1,2])", R"([1,2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        EXPECT_EQ(voice_providers_redacted(c.stored), c.result);
    }
    // Compares just the 12 characters of "parse error ", leaving the parser's further wording
    // free.
    EXPECT_EQ(test::failure_of([] { voice_providers_redacted(std::string("{nope")); }).substr(0, 12), "parse error ");
}

}  // namespace
}  // namespace ovik::voice
