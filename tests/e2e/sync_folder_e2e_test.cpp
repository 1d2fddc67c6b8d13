// Two real programs holding one library (the second put back from the first's recovery phrase)
// that reach each other through a shared folder alone: a card saved after pairing crosses by
// Sync now whatever the order in which the first device turned sync on and chose, changed or
// cleared its folder. The folder command takes only an absolute path to an existing folder, and
// a link put in place of the mailbox folder leads the rounds nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "support/bridge_client.hpp"
#include "support/card_calls.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"
#include "support/sync_program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

struct FolderDevice : ovik::test::SyncProgram {
    using SyncProgram::SyncProgram;
    void folder(const Json& path) { ok(page->invoke("sync_folder_set", {{"path", path}})); }
    void enable(const std::string& name) { ok(page->invoke("sync_enable", {{"name", name}}, 30s)); }
};

void save_the_card(FolderDevice& a) { ovik::test::card_save_named(*a.page, "c1", "Ann"); }

// What the first device does with its folder: before pairing (it turns sync on there), and
// after pairing, where it saves the card that is to cross. Each leaves it with the shared folder.
using FolderSteps = std::function<void(FolderDevice&, const std::string& shared, const std::string& other)>;
struct FolderOrder {
    const char* name;
    FolderSteps before_pairing;
    FolderSteps after_pairing = [](FolderDevice& a, const std::string&, const std::string&) { save_the_card(a); };
};

void PrintTo(const FolderOrder& order, std::ostream* out) { *out << order.name; }

class SyncFolderOrderE2e : public ::testing::TestWithParam<FolderOrder> {};

}  // namespace

TEST_P(SyncFolderOrderE2e, ACardSavedAfterPairingCrossesTheFolder) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    const auto shared = base / "Shared", other = base / "Other";
    for (const auto& f : {shared, other}) std::filesystem::create_directories(f);
    // No direct link can form: the folder is the only road.
    const std::vector<std::string> env{"OVIK_SYNC_DIRECT_ADDRS=not an address"};
    const std::string keychain = "e2e-sync-folder-" + std::to_string(::getpid());

    FolderDevice a{base / "a", env}, b{base / "b", env};
    ovik::test::one_library_on_two(a, b, keychain);
    ovik::test::card_save_named(*a.page, "c0", "Old");

    GetParam().before_pairing(a, shared.string(), other.string());
    b.folder(shared.string());
    EXPECT_TRUE(ovik::test::pair_by_code(a, b, "B-laptop"));
    b.sync_now();  // its first note
    GetParam().after_pairing(a, shared.string(), other.string());
    for (int round = 0; round < 4 && ovik::test::card_name_of(*b.page, "c1").empty(); ++round) {
        a.sync_now();
        b.sync_now();
    }
    EXPECT_EQ(ovik::test::card_name_of(*b.page, "c1"), "Ann");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SyncFolderOrderE2e,
    ::testing::Values(FolderOrder{"FolderBeforeEnable",
                                  [](FolderDevice& a, const std::string& shared, const std::string&) {
                                      a.folder(shared);
                                      a.enable("A-desk");
                                  }},
                      FolderOrder{"FolderAfterEnable",
                                  [](FolderDevice& a, const std::string& shared, const std::string&) {
                                      a.enable("A-desk");
                                      a.folder(shared);
                                  }},
                      // The card's parts and the note announcing it went to the other folder first.
                      FolderOrder{"FolderChanged",
                                  [](FolderDevice& a, const std::string& shared, const std::string& other) {
                                      a.folder(other);
                                      a.enable("A-desk");
                                      a.sync_now();
                                      a.folder(shared);
                                  },
                                  [](FolderDevice& a, const std::string& shared, const std::string& other) {
                                      a.sync_now();  // hears of the other device
                                      save_the_card(a);
                                      a.folder(other);
                                      a.sync_now();
                                      a.folder(shared);
                                  }},
                      FolderOrder{"FolderClearedThenSetAgain",
                                  [](FolderDevice& a, const std::string& shared, const std::string&) {
                                      a.enable("A-desk");
                                      a.folder(shared);
                                      a.folder(nullptr);
                                      a.folder(shared);
                                  },
                                  [](FolderDevice& a, const std::string& shared, const std::string&) {
                                      save_the_card(a);
                                      a.folder(nullptr);
                                      EXPECT_EQ(a.sync_now()["result"], "error");
                                      a.folder(shared);
                                  }}),
    [](const ::testing::TestParamInfo<FolderOrder>& info) { return std::string(info.param.name); });

TEST(SyncFolderE2e, OnlyAnAbsoluteFolderAndNoRecordThroughALink) {
    ovik::test::private_network();
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    const auto shared = base / "Shared", outside = base / "Outside";
    for (const auto& f : {shared, outside}) std::filesystem::create_directories(f);
    FolderDevice a{base / "a", {"OVIK_SYNC_DIRECT_ADDRS=not an address"}};
    ovik::test::start_library(*a.page, {(a.home / "data" / "ovik-account.json").string(),
                                        "e2e-sync-folder-link-" + std::to_string(::getpid()), a.root()});
    a.folder(shared.string());
    for (const std::string& path : {std::string("c1"), std::string("."), std::string(".."), std::string("Shared"),
                                    shared.string() + std::string(1, '\0'), shared.string() + "\x01", shared.string() + "/missing"})
        EXPECT_EQ(a.page->invoke("sync_folder_set", {{"path", path}}).error, "That folder does not exist.") << path;
    EXPECT_EQ(ok(a.page->invoke("sync_status"))["folder"], shared.string());

    a.enable("A-desk");
    a.sync_now();
    const auto box = shared / "qel-sync" / "box";
    ASSERT_TRUE(std::filesystem::is_directory(box));
    std::filesystem::rename(box, shared / "qel-sync" / "was-box");
    std::filesystem::create_directory_symlink(outside, box);
    ovik::test::card_save_named(*a.page, "c1", "Ann");
    a.sync_now();
    a.sync_now();
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "a round wrote through the link";
}
