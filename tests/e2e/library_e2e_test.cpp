/*
 * Drives a running program through its page bridge to check that a library keeps cards, chats and
 * pictures, and that a provider's reply streams back to the page. Each test builds its own
 * Library, which starts the program on a fresh home folder and opens the library before the first
 * call. The first test saves through bridge commands, reads back through others, and fetches the
 * picture over HTTP with the same port and token. The second puts a local fake server in the
 * settings as a provider, then compares the streamed bytes with what that server sends.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fakes/openai_server.hpp"
#include "media/decode.hpp"
#include "media/encode.hpp"
#include "models/native_fetch.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

// A started program with an unlocked vault and an open library, as the page leaves it after
// its start-up calls.
struct Library {
    std::filesystem::path home = ovik::test::make_temp_dir();
    // The order of these fields matters: each one uses those above it, and they are destroyed from
    // the bottom up, so the page and the program go before the cleanup of the folder they work in.
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app{home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
    std::string root = (home / "Documents" / "qel-vode" / "library").string();

    Library() {
        // The process id keeps this name apart between test processes running at once; the tests
        // within one process share it.
        ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                          "e2e-library-" + std::to_string(::getpid()), root});
    }
};

// The size is multiplied as size_t, four bytes a pixel: 900 by 600 takes 2,160,000 bytes.
std::string png_data_uri(std::uint32_t w, std::uint32_t h) {
    ovik::media::Rgba img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        // Red follows the column and wraps at 256: with w = 900, pixel 1200 is column 300 and gets
        // 44.
        img.pixels[i] = static_cast<std::uint8_t>(i / 4 % w);
        img.pixels[i + 1] = 120;
        img.pixels[i + 2] = 200;
        img.pixels[i + 3] = 255;
    }
    return "data:image/png;base64," + ovik::core::base64_encode(ovik::media::encode_png(img));
}

}  // namespace

// The library's main road: a card with its picture is saved, listed, searched and loaded, a
// chat is saved and listed, and the picture's tile is served by the image route.
TEST(LibraryE2e, CardsChatsAndPicturesThroughTheBridge) {
    Library lib;
    auto& page = *lib.page;

    const Json card = {{"spec", "ovik_card"},
                       {"spec_version", "1.0"},
                       {"id", "card-e2e-1"},
                       {"data",
                        {{"name", "Mira"},
                         {"description", "A lighthouse keeper who collects storms."},
                         {"assets", Json::array({{{"type", "icon"}, {"uri", png_data_uri(900, 600)}}})}}}};
    // The id given in the card is kept, and the later load, image route and chat all rely on it.
    const Json meta = ok(page.invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}, 30s));
    EXPECT_EQ(meta["id"], "card-e2e-1") << meta.dump();
    EXPECT_EQ(ok(page.invoke("db_card_count")), 1);

    // A plain search looks at the name and the like; "f:" searches every text field.
    const Json listed = ok(page.invoke("card_list", {{"query", "mira"}}));
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "Mira");
    EXPECT_EQ(ok(page.invoke("card_list", {{"query", "f: lighthouse"}})).size(), 1u);
    // The word stands only in the description, so without the prefix the same search finds
    // nothing.
    EXPECT_EQ(ok(page.invoke("card_list", {{"query", "lighthouse"}})).size(), 0u);

    const Json loaded = ok(page.invoke("card_load", {{"id", "card-e2e-1"}}));
    // Accepts the card either as JSON text or as an object.
    const Json doc = loaded.is_string() ? Json::parse(loaded.get<std::string>()) : loaded;
    EXPECT_EQ(doc["data"]["name"], "Mira") << loaded.dump().substr(0, 300);

    // The picture went sealed into the image store; its tile comes back as a small PNG.
    const auto tile = ovik::test::http_get(lib.app.port, "/ovik-img/card-e2e-1?thumb=1", lib.app.token);
    ASSERT_EQ(tile.status, 200) << tile.body.substr(0, 200);
    const auto pixels = ovik::media::decode_still(
        ovik::media::ByteView(reinterpret_cast<const std::uint8_t*>(tile.body.data()), tile.body.size()));
    // The saved picture is 900 pixels wide, so serving it unscaled would fail here.
    EXPECT_LE(std::max(pixels.width, pixels.height), 384u);
    EXPECT_GT(pixels.width, 0u);

    const Json chat = {{"id", "chat-e2e-1"},
                       {"card_id", "card-e2e-1"},
                       {"title", "First evening"},
                       {"messages", Json::array({{{"role", "user"}, {"content", "Is a storm coming?"}},
                                                 {{"role", "assistant"}, {"content", "Always."}}})}};
    const Json saved = ok(page.invoke("vode_save", {{"vodeJson", chat.dump()}}));
    EXPECT_EQ(saved["id"], "chat-e2e-1") << saved.dump();
    const Json chats = ok(page.invoke("vode_list", {{"cardId", "card-e2e-1"}}));
    ASSERT_EQ(chats.size(), 1u) << chats.dump();
    EXPECT_EQ(chats[0]["title"], "First evening");
    // The chat comes back as raw bytes, so the result is taken whole instead of through ok().
    // Comparing the parsed documents catches any field lost, added or changed.
    const auto raw = page.invoke("vode_load", {{"id", "chat-e2e-1"}});
    ASSERT_TRUE(raw.ok) << raw.error;
    ASSERT_TRUE(raw.bytes);
    EXPECT_EQ(Json::parse(std::string(raw.bytes->begin(), raw.bytes->end())), chat);
}

// A provider configured in the settings store streams its completion back over the call's
// channel, message by message, before the call resolves.
TEST(LibraryE2e, ProviderCompletionStreamsOverTheChannel) {
    Library lib;
    auto& page = *lib.page;
    ovik::fakes::OpenAiServer provider("sk-e2e");
    provider.set_plan({.events = 5});

    const Json providers = Json::array({{{"id", "fake"}, {"baseUrl", provider.base_url()}}});
    // This has to come before the fetch, whose URL must lie under a configured baseUrl.
    ok(page.invoke("settings_set", {{"key", "providers"}, {"value", providers.dump()}}));

    const Json body = {{"model", "fake-model"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    const Json req = {{"url", provider.base_url() + "/chat/completions"},
                      {"method", "POST"},
                      {"headers", {{"authorization", "Bearer sk-e2e"}, {"content-type", "application/json"}}},
                      {"body", body.dump()}};
    ok(page.invoke("provider_fetch_native", {{"id", "turn-1"}, {"req", req}, {"onEvent", {{"__channel", 41}}}}, 30s));

    const auto messages = page.channel_messages(41);
    // At least a head, one data message and an end; the check also guards front() and back()
    // against an empty list.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front()["t"], "head");
    EXPECT_EQ(messages.front()["status"], 200);
    EXPECT_EQ(messages.back()["t"], "end");
    std::string streamed;
    for (const auto& m : messages) {
        if (m["t"] != "data") continue;
        // Each message is decoded by itself and the bytes are joined, so the test doesn't depend
        // on where the stream was cut.
        const auto bytes = ovik::core::base64_decode(m["b64"].get<std::string>());
        ASSERT_TRUE(bytes);
        streamed.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(streamed, ovik::fakes::OpenAiServer::stream_body(5));

    // A URL under no configured provider is refused before anything is sent.
    const auto before = provider.requests().size();
    // Only the URL differs from the request that succeeded, so the refusal can't come from the
    // method, headers or body.
    Json elsewhere = req;
    elsewhere["url"] = "http://127.0.0.1:9/v1/chat/completions";
    const auto refused = page.invoke("provider_fetch_native", {{"id", "turn-2"}, {"req", elsewhere}, {"onEvent", {{"__channel", 42}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, ovik::models::kNotAProvider);
    // A channel number of its own keeps the first call's messages out of this check.
    EXPECT_TRUE(page.channel_messages(42).empty());
    EXPECT_EQ(provider.requests().size(), before);
}
