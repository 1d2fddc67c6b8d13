// What the real program's Sync now answers, and how long it keeps the person waiting: on a LAN
// whose router answers nothing, neither the first Sync now after sync starts nor a quit right
// after it waits for the router mapping the direct link asks for; two devices on a sync folder
// alone, their libraries equal, are up to date, not waiting for a device to copy from.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/card_calls.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"
#include "support/sync_program.hpp"

using namespace std::chrono_literals;
using ovik::test::Json;
using ovik::test::ok;

namespace {

struct NowDevice : ovik::test::SyncProgram {
    using SyncProgram::SyncProgram;
    void folder(const std::string& path) { ok(page->invoke("sync_folder_set", {{"path", path}})); }
    void enable(const std::string& name) { ok(page->invoke("sync_enable", {{"name", name}}, 30s)); }
    // A library of its own (keychain entry `keychain` and the pid) on the sync folder `shared`,
    // sync on: the one device of its group.
    void alone_on_a_folder(const std::filesystem::path& shared, const std::string& keychain) {
        std::filesystem::create_directories(shared);
        ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(), keychain + std::to_string(::getpid()), root()});
        folder(shared.string());
        enable("A-desk");
    }
};

}  // namespace

// The router's search (the UPnP search's window, then PCP's resends) takes several seconds to
// find nobody there.
TEST(SyncNowE2e, TheFirstSyncNowDoesNotWaitForTheRouter) {
    if (!ovik::test::private_lan_without_router()) GTEST_SKIP() << "a LAN without a router needs root and the ip program";
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    NowDevice a{base / "a", {}};
    a.alone_on_a_folder(base / "Shared", "e2e-sync-now-router-");

    const auto started = std::chrono::steady_clock::now();
    const Json first = a.sync_now();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(first["result"], "up_to_date") << first.dump();
    // A bound against the wait, far above the usual time, not a speed target.
    EXPECT_LT(took, 8s) << "the first Sync now took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(ok(a.page->invoke("sync_direct_status"))["on"], true);  // the direct link runs meanwhile
}

// Quitting just after sync has started, while the router is searched for and nothing answers:
// the program ends long before that search would have given up.
TEST(SyncNowE2e, QuittingDoesNotWaitForTheRouter) {
    if (!ovik::test::private_lan_without_router()) GTEST_SKIP() << "a LAN without a router needs root and the ip program";
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    NowDevice a{base / "a", {}};
    a.alone_on_a_folder(base / "Shared", "e2e-sync-now-quit-");
    EXPECT_EQ(a.sync_now()["result"], "up_to_date");  // direct sync starts, and with it the router search

    auto desktop = ovik::test::BridgeClient::platform(a.app->port, a.app->token);
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) desktop->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
    const auto status = a.app->child.wait_exit(60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    // A bound against the wait, far above the usual time, not a speed target.
    EXPECT_LT(took, 8s) << "the quit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(SyncNowE2e, EqualLibrariesOnTheFolderRoadAreUpToDate) {
    ovik::test::private_network();
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    const auto shared = base / "Shared";
    std::filesystem::create_directories(shared);
    // No direct link can form: the folder is the only road.
    const std::vector<std::string> env{"OVIK_SYNC_DIRECT_ADDRS=not an address"};
    const std::string keychain = "e2e-sync-now-equal-" + std::to_string(::getpid());
    NowDevice a{base / "a", env}, b{base / "b", env};
    ovik::test::one_library_on_two(a, b, keychain);
    ovik::test::card_save_named(*a.page, "c0", "Old");
    a.folder(shared.string());
    a.enable("A-desk");
    b.folder(shared.string());
    ASSERT_TRUE(ovik::test::pair_by_code(a, b, "B-laptop"));
    b.sync_now();
    ovik::test::card_save_named(*a.page, "c1", "Ann");
    for (int round = 0; round < 4 && ovik::test::card_name_of(*b.page, "c1").empty(); ++round) {
        a.sync_now();
        b.sync_now();
    }
    ASSERT_EQ(ovik::test::card_name_of(*b.page, "c1"), "Ann");
    a.sync_now();  // takes in B's note of what it applied

    // Each took in the other's note in full: nothing is coming from anyone.
    for (int round = 0; round < 3; ++round)
        for (NowDevice* d : {&a, &b}) {
            const Json now = d->sync_now();
            EXPECT_EQ(now["result"], "up_to_date") << "round " << round << ": " << now.dump();
            EXPECT_EQ(ok(d->page->invoke("sync_progress"))["waiting"], Json::array());
        }
}
