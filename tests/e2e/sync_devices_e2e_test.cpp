// Three copies of one library on three real programs sharing one sync folder: pairing by code,
// joining by a request whose codes match on both screens, removing a device, and what the
// removed device may still do; the folder holds only sealed records, and junk or a FIFO in a
// box changes no poll.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/bridge_client.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::kPassword;
using ovik::test::ok;

namespace {


// One program on its own home holding a copy of the same library.
struct Copy {
    std::filesystem::path home;
    std::unique_ptr<ovik::test::Running> app;
    std::unique_ptr<BridgeClient> page;

    void start(const std::string& keychain) {
        app = std::make_unique<ovik::test::Running>(home);
        page = BridgeClient::ipc(app->port, app->token, "main");
        ok(page->invoke("vault_unlock_password", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                                  {"keychainAccount", keychain},
                                                  {"password", kPassword},
                                                  {"remember", false}},
                        60s));
        const std::string root = (home / "Documents" / "qel-vode" / "library").string();
        ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
        ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    }
    std::string device() { return ok(page->invoke("sync_status"))["device"]; }
    Json poll() { return ok(page->invoke("sync_poll", Json::object(), 30s)); }
};

}  // namespace

TEST(SyncDevicesE2e, PairJoinRemoveAndARemovedDeviceRefused) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    const std::string keychain = "e2e-sync-devices-" + std::to_string(::getpid());
    const auto shared = base / "Shared";
    std::filesystem::create_directories(shared);

    // The library is made once, then copied whole (database and account) to two more homes.
    Copy a{base / "a"}, b{base / "b"}, c{base / "c"};
    {
        ovik::test::Running first(a.home);
        auto page = BridgeClient::ipc(first.port, first.token, "main");
        ovik::test::start_library(*page, {(a.home / "data" / "ovik-account.json").string(), keychain,
                                          (a.home / "Documents" / "qel-vode" / "library").string(), "reader", kPassword});
    }
    for (Copy* copy : {&b, &c}) {
        std::filesystem::create_directories(copy->home);
        for (const char* part : {"data", "Documents"})
            std::filesystem::copy(a.home / part, copy->home / part, std::filesystem::copy_options::recursive);
        std::filesystem::remove(copy->home / "data" / "vode.qel.desktop" / "sync-device.json");
    }
    for (Copy* copy : {&a, &b, &c}) {
        copy->start(keychain);
        ok(copy->page->invoke("sync_folder_set", {{"path", shared.string()}}));
    }
    const std::string ida = a.device(), idb = b.device(), idc = c.device();
    EXPECT_NE(ida, idb);
    EXPECT_NE(idb, idc);
    ok(a.page->invoke("sync_enable", {{"name", "Desk"}}, 30s));

    // By code: the member lets the device in by itself, the device takes the key by itself.
    const Json pairing = ok(a.page->invoke("sync_pair_start"));
    ok(b.page->invoke("sync_pair_join", {{"payload", pairing["payload"]}, {"name", "Laptop"}}, 30s));
    EXPECT_EQ(a.poll()["approved"], Json::array({idb}));
    EXPECT_EQ(b.poll()["joined"], true);

    // By request: the codes the person compares match on both screens.
    const std::string code = ok(c.page->invoke("sync_join_request", {{"name", "Tablet"}}, 30s))["code"];
    const Json asked = a.poll();
    ASSERT_EQ(asked["requests"].size(), 1u);
    EXPECT_EQ(asked["requests"][0]["device"], idc);
    EXPECT_EQ(asked["requests"][0]["code"], code);
    ok(a.page->invoke("sync_join_approve", {{"device", idc}}, 30s));
    const Json offered = c.poll();
    ASSERT_EQ(offered["offers"].size(), 1u);
    EXPECT_EQ(offered["offers"][0]["from"], ida);
    EXPECT_EQ(offered["offers"][0]["code"], asked["requests"][0]["group_code"]);
    ok(c.page->invoke("sync_join_accept", {{"from", ida}}, 30s));
    EXPECT_EQ(ok(c.page->invoke("sync_status"))["enabled"], true);
    EXPECT_EQ(ok(c.page->invoke("sync_roster")).size(), 3u);

    // Removing the tablet: it learns it and can evict nobody; the laptop moves to the new key.
    EXPECT_EQ(a.page->invoke("sync_remove_device", {{"device", ida}}, 30s).error, "This device cannot remove itself.");
    ok(a.page->invoke("sync_remove_device", {{"device", idc}}, 30s));
    const Json gone = c.poll();
    EXPECT_EQ(gone["removed"], true);
    EXPECT_EQ(c.page->invoke("sync_remove_device", {{"device", idb}}, 30s).error,
              "This device is not in the sync group: ask to join from here, then approve it on a device that is.");
    EXPECT_EQ(c.poll()["removed"], true);
    const Json laptop = b.poll();
    EXPECT_EQ(laptop["removed"], false);
    for (int i = 0; i < 3; ++i) {
        a.poll();
        b.poll();
    }
    const Json settled = a.poll();
    EXPECT_EQ(settled["rotation"], nullptr);
    for (const auto& m : ok(a.page->invoke("sync_roster")))
        EXPECT_EQ(m["removed"], m["device"] == idc) << m.dump();

    // Only sealed records, named by their sender and seq.
    std::size_t records = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shared)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex("[0-9a-f]{32}-[0-9]+\\.rec"))) << entry.path();
        ++records;
    }
    EXPECT_GT(records, 0u);

    // Junk, a damaged frame and a FIFO in every box change no poll, and hang none.
    const Json before_a = a.poll(), before_b = b.poll(), before_c = c.poll();
    std::size_t n = 0;
    for (const auto& box : std::filesystem::directory_iterator(shared / "qel-sync" / "box")) {
        std::ofstream(box.path() / "notes.txt") << "not a record";
        std::ofstream(box.path() / (std::string(32, 'e') + "-1.rec")) << "RSR1 but damaged";
        ASSERT_EQ(::mkfifo((box.path() / (std::string(32, 'f') + "-" + std::to_string(++n) + ".rec")).c_str(), 0600), 0);
    }
    EXPECT_EQ(a.poll(), before_a);
    EXPECT_EQ(b.poll(), before_b);
    EXPECT_EQ(c.poll(), before_c);
}
