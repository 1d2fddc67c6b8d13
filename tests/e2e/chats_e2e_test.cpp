// Chats through the bridge: the picture gallery, memory vectors, and a chat deleted with its
// vectors and the picture only it named.
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

TEST(ChatsE2e, GalleryAndDeleteWithItsPicture) {
    const std::filesystem::path home = ovik::test::make_temp_dir();
    // Declared before the program, so the folder is removed after the program has ended.
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app{home};
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                      "e2e-chats-" + std::to_string(::getpid()), root, "keeper"});
    const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "c1"}, {"data", {{"name", "One"}}}};
    ok(page->invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}, 30s));

    // The same id ties both sides together: the picture is stored under "chatimg_" plus these 32
    // characters, while the chat message names it by the bare id.
    const std::string id(32, 'e');
    const std::string key = "chatimg_" + id;
    // A 1x1 PNG.
    const std::string png =
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    ok(page->invoke("image_set", {{"key", key}, {"dataUri", png}, {"encrypt", true}}, 30s));
    // The message gives no picture size, and the gallery row below is expected to show 0 for width
    // and height.
    const Json chat = {{"id", "chat-1"}, {"card_id", "c1"}, {"title", "T"},
                       {"messages", Json::array({{{"role", "assistant"}, {"ts", 1234},
                                                  {"image", {{"variants", Json::array({{{"id", id}, {"prompt", "a fox"}}})}}}}})}};
    ok(page->invoke("vode_save", {{"vodeJson", chat.dump()}}));

    const Json gallery = ok(page->invoke("vode_images_list", Json::object(), 30s));
    // Stops the test on an empty list, as the next check reads the first row.
    ASSERT_EQ(gallery.size(), 1u);
    EXPECT_EQ(gallery[0], (Json{{"variantId", id}, {"mime", "image/png"}, {"prompt", "a fox"}, {"width", 0}, {"height", 0},
                                {"vodeId", "chat-1"}, {"cardId", "c1"}, {"vodeTitle", "T"}, {"msgTs", 1234}}));

    // Rows go in as pairs and come back as objects: ["k", "memory"] is listed as key "k" with
    // value "memory".
    ok(page->invoke("vec_put", {{"vodeId", "chat-1"}, {"rows", Json::array({Json::array({"k", "memory"})})}}, 30s));
    EXPECT_EQ(ok(page->invoke("vec_list", {{"vodeId", "chat-1"}}, 30s)), (Json::array({Json{{"key", "k"}, {"value", "memory"}}})));

    EXPECT_TRUE(ok(page->invoke("vode_delete", {{"id", "chat-1"}}, 30s)).is_null());
    EXPECT_TRUE(ok(page->invoke("vode_list", {{"cardId", "c1"}})).empty());
    // Asking about a deleted chat is no error: the count is 0.
    EXPECT_EQ(ok(page->invoke("vec_count", {{"vodeId", "chat-1"}})), 0);
    EXPECT_TRUE(ok(page->invoke("vode_images_list", Json::object())).empty());
    // The picture was stored by its own call, not with the chat, so its removal is checked by key.
    // A missing picture reads as null, not as a refusal.
    EXPECT_TRUE(ok(page->invoke("image_get", {{"key", key}, {"mime", "image/png"}})).is_null());
}
