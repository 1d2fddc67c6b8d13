// Upkeep through the bridge on the real program: the open vault moved to another folder
// still loads its cards, its free space is seen and reclaimed, a bug report's proof is
// solved, and the host manifests are registered at start.
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

// A running program with an open, empty library. The order of the members matters: the folder
// exists before the program starts in it, and the client needs the program's port and token. They
// are destroyed in reverse, so the folder is removed last.
struct BrowserLibrary {
    std::filesystem::path home = ovik::test::make_temp_dir();
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    ovik::test::Running app{home};
    std::unique_ptr<BridgeClient> page = BridgeClient::ipc(app.port, app.token, "main");
    std::string root = (home / "Documents" / "qel-vode" / "library").string();

    // All members are ready when this body runs, so the page is already connected. Account,
    // library folder and database are then set up in turn, each reply taken before the next call.
    BrowserLibrary() {
        ok(page->invoke("vault_init", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                       {"keychainAccount", "e2e-host-" + std::to_string(::getpid())},
                                       {"username", "reader"},
                                       {"password", "a long enough password"},
                                       {"remember", false}}, 60s));
        ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
        ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    }
};

}  // namespace

TEST(BrowserHostE2e, MovedVaultStillLoadsItsCards) {
    BrowserLibrary lib;
    auto& page = *lib.page;
    const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "moved-1"}, {"data", {{"name", "Nell"}}}};
    ok(page.invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", false}}, 30s));
    const std::string moved = (lib.home / "elsewhere/vault").string();
    // The person chooses the new place in a folder dialog.
    auto desktop = BridgeClient::platform(lib.app.port, lib.app.token);
    ASSERT_TRUE(desktop->ping());
    // The chosen folder is the parent of the three new paths passed to the move below.
    ovik::test::choose_in_dialog(page, *desktop, "folder", {moved});
    // Database, blobs and images are each given as an old and a new path. The library is still
    // open from the constructor when the move is asked for.
    const auto reply = page.invoke("data_dir_migrate", {{"oldDb", lib.root + "/ovik.db"},
                                                        {"newDb", moved + "/ovik.db"},
                                                        {"oldBlobs", lib.root + "/blobs"},
                                                        {"newBlobs", moved + "/blobs"},
                                                        {"oldImages", lib.root + "/images"},
                                                        {"newImages", moved + "/images"}}, 60s);
    EXPECT_TRUE(ok(reply).is_null());
    // The old database must be gone: a copy that left it behind would fail.
    EXPECT_FALSE(std::filesystem::exists(lib.root + "/ovik.db"));
    // Opened at the new path before the card is loaded, so the card has to come from the moved
    // database.
    ok(page.invoke("db_init", {{"dbPath", moved + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    const Json loaded = ok(page.invoke("card_load", {{"id", "moved-1"}}));
    // Searching the dumped reply works whether the card comes back as text or as an object.
    EXPECT_NE(loaded.dump().find("Nell"), std::string::npos) << loaded.dump();

    const Json info = ok(page.invoke("db_compact_info"));
    EXPECT_GT(info["fileBytes"].get<std::uint64_t>(), 0u) << info.dump();
    EXPECT_FALSE(info["homeAttached"].get<bool>());
    const Json compacted = ok(page.invoke("db_compact", Json::object(), 60s));
    EXPECT_TRUE(compacted.contains("before") && compacted.contains("after")) << compacted.dump();
    // Asked again after compacting, since the reply above is checked only for having both sizes.
    // Nothing may be left to reclaim.
    EXPECT_EQ(ok(page.invoke("db_compact_info"))["reclaimBytes"], 0);
}

// Uses a bare program instead of BrowserLibrary: no account or library is opened, so solving and
// registration have to work without one.
TEST(BrowserHostE2e, ProofOfWorkAndHostRegistration) {
    const auto home = ovik::test::make_temp_dir();
    {
        ovik::test::Running app{home};
        auto page = BridgeClient::ipc(app.port, app.token, "main");
        // Zero bits demand nothing, so the first candidate, "0", is already the answer. With 40
        // bits the call must come back as an error.
        EXPECT_EQ(ok(page->invoke("bug_report_solve", {{"challenge", "abc"}, {"bits", 0}})), "0");
        const auto refused = page->invoke("bug_report_solve", {{"challenge", "abc"}, {"bits", 40}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "The bug report check could not be solved.");
        const auto manifest = home / "data/vode.qel.desktop/native-messaging/vode.qel.import.chromium.json";
        // Registration may still be going on when the bridge answers, so this waits up to 500
        // times 10 ms, about 5 seconds. Only the Firefox file is waited for; the checks below
        // count on the others being there by then.
        for (int i = 0; i < 500 && !std::filesystem::exists(home / ".mozilla/native-messaging-hosts/vode.qel.import.json"); ++i)
            std::this_thread::sleep_for(10ms);
        const Json m = Json::parse(ovik::test::read_file(manifest));
        EXPECT_EQ(m["name"], "vode.qel.import");
        // The manifest must hold the absolute path with symbolic links resolved, however
        // OVIK_BINARY is written.
        EXPECT_EQ(m["path"], std::filesystem::canonical(OVIK_BINARY).string());
        // These browsers get exact copies of the program's own manifest. Firefox's differs: it
        // lists its callers under allowed_extensions.
        for (const char* copy : {"config/google-chrome", "config/chromium", "config/microsoft-edge"})
            EXPECT_EQ(ovik::test::read_file(home / copy / "NativeMessagingHosts/vode.qel.import.json"), ovik::test::read_file(manifest));
        EXPECT_NE(ovik::test::read_file(home / ".mozilla/native-messaging-hosts/vode.qel.import.json").find("allowed_extensions"),
                  std::string::npos);
    }
    std::filesystem::remove_all(home);
}
