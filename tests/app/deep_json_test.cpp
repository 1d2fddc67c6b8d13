// Readers of outside and stored JSON across the modules, each handed a document nested far
// past the strict reader's depth: each answers as it does for unreadable text, and nothing
// walks the tree deep enough to exhaust the stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "account/account_http.hpp"
#include "app/native_host.hpp"
#include "core/json_strict.hpp"
#include "models/providers_public.hpp"
#include "multiplayer/relay/invite_codes.hpp"
#include "remote/provider/provider_proxy.hpp"
#include "remote/relay/remote_acl.hpp"
#include "storage/vode_preview.hpp"
#include "support/error_of.hpp"
#include "voice/voice_providers.hpp"

namespace ovik {
namespace {

const std::string kDeep = std::string(100'000, '[') + std::string(100'000, ']');
const std::string kDeepObject = R"({"id":"x","a":)" + kDeep + "}";

TEST(DeepJson, EveryReaderAnswersAsForUnreadableText) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> read;
    };
    const auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const Case cases[] = {
        {"account answer code", [](const std::string& t) { return account::answer_code(t).value_or("none"); }},
        {"relay error word", [](const std::string& t) { return multiplayer::invite_code_error(409, t); }},
        {"relay reference", [](const std::string& t) { return remote::relay_ref(t) ? "ref" : "none"; }},
        {"lease document id",
         [](const std::string& t) { return remote::json_arg_id(nlohmann::json{{"doc", t}}, "doc").value_or("none"); }},
        {"chat preview", [](const std::string& t) { return storage::vode_preview_read(t) ? "preview" : "none"; }},
        {"browser card", [&](const std::string& t) { return app::check_card_json(bytes(t)).value_or("ok"); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(kDeepObject), c.read("{not json")) << c.what;

    // The stored provider lists refuse with the reader's text.
    EXPECT_EQ(test::error_of([] { return models::providers_redacted(kDeep, models::ProviderView::Text); }),
              "recursion limit exceeded");
    EXPECT_EQ(test::error_of([] { return voice::voice_providers_redacted(kDeepObject); }), "recursion limit exceeded");
}

}  // namespace
}  // namespace ovik
