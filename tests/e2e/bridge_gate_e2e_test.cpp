// The headless shell's bridge is the page itself: the account gate never closes it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using ovik::test::BridgeClient;
namespace fs = std::filesystem;

TEST(BridgeGateE2e, TheHeadlessBridgeStaysOpenWhenThePageBlocks) {
    const fs::path home = ovik::test::make_temp_dir();
    {
        ovik::test::Running app(home);
        auto page = BridgeClient::ipc(app.port, app.token, "main");
        auto desk = BridgeClient::platform(app.port, app.token);
        // The gate command itself answers null. What follows uses connections opened before the
        // block.
        EXPECT_EQ(page->invoke("mcp_gate", {{"blocked", true}}).value, nullptr);
        EXPECT_TRUE(page->ping());
        EXPECT_TRUE(desk->ping());
        // A ping shows only that the connection lives; this shows that commands are still carried
        // out.
        EXPECT_EQ(page->invoke("path_exists", {{"path", "/"}}).value, true);
    }
    std::error_code ec;
    // With an error code given, a failed removal does not throw.
    fs::remove_all(home, ec);
}
