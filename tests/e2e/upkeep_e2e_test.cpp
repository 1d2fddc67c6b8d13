// The library's upkeep through the bridge: folders with a backup and its restore, animated art,
// merge-import, delete with chats, re-encoding raw bytes and the image generator's socket.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fakes/image_gen_ws.hpp"
#include "media/picture_fixtures.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

// Members are built top to bottom and torn down in reverse, so the bridge client goes before the
// program and the program ends before its home folder is removed. Keep `home` first, since the
// members that need a path are built from it.
struct Upkeep {
    std::filesystem::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app{home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
    std::string root = (home / "Documents" / "qel-vode" / "library").string();

    // Runs once the program is up and the page connected, so a test body starts with an open
    // library. The process id in the keychain name keeps test processes running side by side from
    // sharing an entry.
    Upkeep() {
        ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                          "e2e-upkeep-" + std::to_string(::getpid()), root, "keeper"});
    }
    // `data` is taken by value so the name can be written into it, replacing a name the caller put
    // there. The card travels as JSON text inside the arguments, not as a nested object.
    void card(const std::string& id, const std::string& name, Json data = Json::object()) {
        data["name"] = name;
        const Json doc = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", data}};
        ok(page->invoke("card_save", {{"cardJson", doc.dump()}, {"encryptImages", true}}, 30s));
    }
};

}  // namespace

TEST(UpkeepE2e, FoldersBackupAndRestore) {
    Upkeep lib;
    auto& page = *lib.page;
    const Json top = ok(page.invoke("folder_create", {{"name", " Fantasy "}, {"parentId", nullptr}}));
    EXPECT_EQ(top["name"], "Fantasy");
    const Json lore = ok(page.invoke("folder_create", {{"name", "Worlds"}, {"parentId", nullptr}, {"kind", "lorebook"}}));
    // No lorebook `w1` is created in this test: filing works on the id alone, and the restore
    // below still counts it as one item.
    ok(page.invoke("folder_items_set", {{"kind", "lorebook"}, {"itemIds", {"w1"}}, {"folderId", lore["id"]}}));
    lib.card("c1", "One");
    ok(page.invoke("card_set_folder", {{"id", "c1"}, {"folderId", top["id"]}}));
    const Json file = ok(page.invoke("folder_backup_now", {{"reason", nullptr}}));
    ASSERT_TRUE(file.is_string());

    // Deleting after the backup gives the restore something to bring back. The lorebook folder
    // still exists here, so the empty list below also shows that a listing without a kind leaves
    // lorebook folders out.
    ok(page.invoke("folder_delete", {{"id", top["id"]}}));
    EXPECT_TRUE(ok(page.invoke("folder_list", Json::object())).empty());
    const auto refused = page.invoke("folder_list", {{"kind", "Card"}});
    EXPECT_EQ(refused.error, "unknown folder kind: Card");

    // The counts cover what the backup holds, not just what was missing: one card filed (c1 in
    // Fantasy), two folders (Fantasy and Worlds, though Worlds was never deleted) and one item (w1
    // in Worlds).
    const Json counts = ok(page.invoke("folder_backup_restore", {{"file", file}}));
    EXPECT_EQ(counts, (Json{{"cards", 1}, {"folders", 2}, {"items", 1}}));
    EXPECT_EQ(ok(page.invoke("folder_list", Json::object())).size(), 1u);
    const Json listed = ok(page.invoke("folder_backups_list"));
    // The test asked for one backup, so the program wrote the second by itself during the steps
    // above.
    EXPECT_EQ(listed.size(), 2u);
}

TEST(UpkeepE2e, AnimatedArtMergeAndDeleteWithChats) {
    Upkeep lib;
    auto& page = *lib.page;
    lib.card("c1", "Old name");
    const auto apng = ovik::test::make_apng(4, 4, {{ovik::test::solid(4, 4, 250, 0, 0)}, {ovik::test::solid(4, 4, 0, 0, 250)}});
    // The address says image/png although the bytes are a two-frame APNG. The art read back says
    // image/apng over the same bytes, so the type comes from the content and the picture isn't
    // re-encoded.
    const std::string uri = "data:image/png;base64," + ovik::core::base64_encode(apng);
    EXPECT_TRUE(ok(page.invoke("card_image_set", {{"id", "c1"}, {"dataUri", uri}, {"encrypt", true}})).is_null());
    const Json art = ok(page.invoke("card_image_get", {{"id", "c1"}}));
    EXPECT_EQ(art, "data:image/apng;base64," + ovik::core::base64_encode(apng));
    EXPECT_EQ(page.invoke("card_image_set", {{"id", "ghost"}, {"dataUri", uri}, {"encrypt", true}}).error,
              "card no longer exists");

    const Json incoming = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "x"}, {"data", {{"name", "New name"}}}};
    // The incoming card has the id `x`, but `targetId` decides where it lands: c1 takes the new
    // name and no second row appears.
    ok(page.invoke("card_merge_import", {{"cardJson", incoming.dump()}, {"encryptImages", true}, {"targetId", "c1"}}, 30s));
    const Json listed = ok(page.invoke("card_list", Json::object()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "New name");
    EXPECT_EQ(listed[0]["image"], "image/apng");  // the row keeps its art through the merge
    EXPECT_EQ(page.invoke("card_merge_import", {{"cardJson", incoming.dump()}, {"encryptImages", true}, {"targetId", "vode_X"}}).error,
              "The card to merge into no longer exists.");

    const Json chat = {{"id", "chat-1"}, {"card_id", "c1"}, {"title", "T"},
                       {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    ok(page.invoke("vode_save", {{"vodeJson", chat.dump()}}));
    // Both the card and its chat must be gone afterwards. Asking for the deleted card's art then
    // answers null, not an error.
    ok(page.invoke("card_delete", {{"id", "c1"}, {"deleteChats", true}}, 30s));
    EXPECT_TRUE(ok(page.invoke("card_list", Json::object())).empty());
    EXPECT_TRUE(ok(page.invoke("vode_list", {{"cardId", "c1"}})).empty());
    EXPECT_TRUE(ok(page.invoke("card_image_get", {{"id", "c1"}})).is_null());
}

TEST(UpkeepE2e, ReencodesRawBytes) {
    Upkeep lib;
    auto& page = *lib.page;
    // The picture goes as the raw body of the call, not as JSON arguments; the same command sent
    // with JSON is refused below.
    const auto reply = page.invoke_bytes("anim_to_webp_cmd", ovik::test::make_gif(16, 16, 3), 30s);
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(reply.bytes);
    // The result is decoded again, so a reply that kept just the first of the three frames would
    // fail here.
    const auto info = ovik::test::anim_info(*reply.bytes);
    EXPECT_EQ(info.width, 16u);
    EXPECT_EQ(info.frames, 3u);
    EXPECT_EQ(page.invoke("anim_to_webp_cmd", Json::object()).error, "Expected the image bytes.");
    EXPECT_EQ(page.invoke_bytes("bg_anim_reencode", {1, 2, 3}).error, "Couldn't read that animation. It may be corrupt.");
}

TEST(UpkeepE2e, ImageGeneratorSocket) {
    Upkeep lib;
    auto& page = *lib.page;
    ovik::fakes::ImageGenWs server({.wait_for_first = true, .messages = {{false, "done"}}});
    ok(page.invoke("image_ws_open", {{"id", "g1"}, {"url", server.url()}, {"send", "{\"go\":1}"}}, 20s));
    // Events are compared whole and in order: the one scripted message comes with `closed` false,
    // then the end comes with no `text` key. The page hasn't asked for a close by then, so the
    // server's end is reported without one.
    EXPECT_EQ(page.wait_event("image-ws"), (Json{{"id", "g1"}, {"text", "done"}, {"closed", false}}));
    EXPECT_EQ(page.wait_event("image-ws"), (Json{{"id", "g1"}, {"closed", true}}));
    EXPECT_FALSE(server.upgrades().at(0).header("Origin"));
    EXPECT_EQ(page.invoke("image_ws_open", {{"id", "g2"}, {"url", "wss://127.0.0.1/x"}}).error,
              "Only ws:// URLs are supported.");
    // g1 has already reported its end, and closing it again is still accepted.
    EXPECT_TRUE(ok(page.invoke("image_ws_close", {{"id", "g1"}})).is_null());
}
