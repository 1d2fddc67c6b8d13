// The scheme handler behind the headless shell's bridge, as the page's <img> reaches it.
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.hpp"
#include "support/temp_folder.hpp"
#include "media/image_commands.hpp"
#include "media/image_store.hpp"
#include "media/ovik_img.hpp"
#include "media/picture_fixtures.hpp"
#include "media/placeholder.hpp"
#include "platform/headless_shell.hpp"
#include "support/bridge_client.hpp"

namespace ovik::media {
namespace {

TEST(OvikImgBridge, ServesTilesAndThePlaceholder) {
    test::TempFolder root;
    ImagesDir images;
    vault::Vault vault;
    vault.install(test::test_key());
    images.set(root / "images");
    // The picture is stored sealed, which is why the key is installed first.
    image_set(images, vault, "card-1", data_uri_build("image/jpeg", test::make_jpeg(test::gradient(800, 1200))),
              true);

    platform::HeadlessOptions options;
    options.bridge_file = root / "bridge.json";
    core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
    platform::HeadlessShell shell(options, runtime);
    shell.register_scheme("ovik-img", image_scheme_handler(images, vault));
    shell.start();
    // run() holds its thread until exit(), so exit() must come before join(). The checks between
    // are EXPECT: an ASSERT would return with the thread still joinable, and its destructor would
    // terminate the program.
    std::thread loop([&] { shell.run(); });

    const std::string token = shell.token();
    // The token goes in the query here and as a separate argument below; neither it nor "v"
    // disturbs the thumb option.
    auto tile = test::http_get(shell.port(), "/ovik-img/card-1?v=2&thumb=1&token=" + token);
    EXPECT_EQ(tile.status, 200);
    EXPECT_EQ(tile.content_type, "image/png");
    const Rgba px = decode_still(test::bytes_of(tile.body));
    // The longer side, 1200, becomes 384, so the width is 800 x 384 / 1200 = 256.
    EXPECT_EQ(px.width, 256u);
    EXPECT_EQ(px.height, 384u);

    auto missing = test::http_get(shell.port(), "/ovik-img/nobody?thumb=1", token);
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.content_type, "image/webp");
    EXPECT_EQ(test::bytes_of(missing.body), placeholder_picture());
    // A missing theme_bg_ key gets a 404 instead of the placeholder.
    EXPECT_EQ(test::http_get(shell.port(), "/ovik-img/theme_bg_00aa", token).status, 404);

    shell.exit(0);
    loop.join();
}

}  // namespace
}  // namespace ovik::media
