// Joining a sync group on the real program through the bridge: the sync folder, pairing codes
// and join requests of one device, what each refuses before the group and the folder exist,
// and what lands in the shared folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/bridge_client.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

TEST(SyncPairingE2e, FolderCodesAndRequestsOfOneDevice) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                      "e2e-sync-pair-" + std::to_string(::getpid()), (home / "Documents" / "qel-vode" / "library").string()});
    const std::string no_transport = "Choose a sync folder, or sign in to your Qel Vevu account, to sync this device.";

    EXPECT_EQ(page->invoke("sync_pair_start").error, "Sync is not on for this device.");
    EXPECT_EQ(page->invoke("sync_join_request", {{"name", "Laptop"}}).error, no_transport);
    EXPECT_EQ(page->invoke("sync_pair_join", {{"payload", "qelpair1.x"}, {"name", "Laptop"}}).error, no_transport);

    const auto shared = home / "Shared";
    EXPECT_EQ(page->invoke("sync_folder_set", {{"path", shared.string()}}).error, "That folder does not exist.");
    std::filesystem::create_directory(shared);
    EXPECT_EQ(ok(page->invoke("sync_folder_set", {{"path", " " + shared.string() + " "}})), nullptr);
    EXPECT_EQ(ok(page->invoke("sync_status"))["folder"], shared.string());

    ok(page->invoke("sync_enable", {{"name", "Desk"}}, 30s));
    const Json pairing = ok(page->invoke("sync_pair_start"));
    const std::string device = ok(page->invoke("sync_status"))["device"];
    EXPECT_TRUE(std::regex_match(pairing["payload"].get<std::string>(), std::regex("qelpair1\\." + device + "\\.[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(pairing["group_code"].get<std::string>(), std::regex("[0-9a-f]{4}-[0-9a-f]{4}")));

    EXPECT_EQ(page->invoke("sync_pair_join", {{"payload", "qelpair1.nope"}, {"name", "Laptop"}}).error,
              "That is not a Qel Vevu pairing code.");
    EXPECT_EQ(page->invoke("sync_join_approve", {{"device", std::string(32, 'a')}}).error, "That request is no longer waiting.");
    EXPECT_EQ(page->invoke("sync_join_deny", {{"device", std::string(32, 'a')}}).error, "That request is no longer waiting.");
    EXPECT_EQ(page->invoke("sync_join_accept", {{"from", std::string(32, 'a')}}).error, "That offer is no longer there.");

    const Json asked = ok(page->invoke("sync_join_request", {{"name", "Desk"}}));
    EXPECT_TRUE(std::regex_match(asked["code"].get<std::string>(), std::regex("[0-9a-f]{4}-[0-9a-f]{4}")));
    // The folder holds only sealed records named by their sender and seq: the request, and what
    // the sync rounds that enabling started have posted (a change note, the picture inventory).
    std::size_t records = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shared)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(device + "-[0-9]+\\.rec")))
            << entry.path();
        ++records;
    }
    EXPECT_GE(records, 1u);

    EXPECT_EQ(ok(page->invoke("sync_folder_set", {{"path", nullptr}})), nullptr);
    EXPECT_EQ(ok(page->invoke("sync_status"))["folder"], nullptr);
    EXPECT_EQ(page->invoke("sync_join_request", {{"name", "Desk"}}).error, no_transport);
}
