// How long the real program's Sync now keeps the person waiting: on a LAN whose router answers
// nothing, the first Sync now after sync starts does not wait for the router mapping the
// direct link asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/bridge_client.hpp"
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
};

}  // namespace

// The router's search (a UPnP search for each device type, then PCP's resends) takes about 16 s
// to find nobody there.
TEST(SyncNowE2e, TheFirstSyncNowDoesNotWaitForTheRouter) {
    if (!ovik::test::private_lan_without_router()) GTEST_SKIP() << "a LAN without a router needs root and the ip program";
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    const auto shared = base / "Shared";
    std::filesystem::create_directories(shared);
    NowDevice a{base / "a", {}};
    ovik::test::start_library(*a.page, {(a.home / "data" / "ovik-account.json").string(),
                                        "e2e-sync-now-router-" + std::to_string(::getpid()), a.root()});
    a.folder(shared.string());
    a.enable("A-desk");

    const auto started = std::chrono::steady_clock::now();
    const Json first = a.sync_now();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(first["result"], "up_to_date") << first.dump();
    // A bound against the wait, far above the usual time, not a speed target.
    EXPECT_LT(took, 8s) << "the first Sync now took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(ok(a.page->invoke("sync_direct_status"))["on"], true);  // the direct link runs meanwhile
}
