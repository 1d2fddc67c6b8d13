// A whole-vault backup through the bridge: exported, previewed, restored into a changed
// library; then the program killed while a restore saves, and the library found whole after
// the restart.
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

// The program runs twice on the same home folder. Account file, keychain name, password and
// library root are fixed up front, so the second run opens the very library that the killed one
// was writing to.
TEST(BackupE2e, ExportPeekRestoreAndAKillWhileSaving) {
    const std::filesystem::path home = ovik::test::make_temp_dir();
    // Declared before the program and its clients, so it is destroyed after them: the folder goes
    // only once nothing runs in it, also when an ASSERT leaves the test early.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    const std::string account = (home / "data" / "ovik-account.json").string();
    const std::string keychain = "e2e-backup-" + std::to_string(::getpid());
    const std::string password = "a long enough password";
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    // The id is c1 whatever the name, so saving "Two" changes the card saved as "One" and adds no
    // second one. That is why the counts below stay at 1.
    auto card = [](const std::string& name) {
        return Json{{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "c1"}, {"data", {{"name", name}}}}.dump();
    };
    // The reply may be the card as JSON text or as an object already. Only text is parsed, and
    // both forms end in the same lookup of data.name.
    auto name_of = [](BridgeClient& page) {
        const Json doc = ok(page.invoke("card_load", {{"id", "c1"}}, 30s));
        return (doc.is_string() ? Json::parse(doc.get<std::string>()) : doc)["data"]["name"].get<std::string>();
    };

    auto app = std::make_unique<ovik::test::Running>(home);
    auto page = BridgeClient::ipc(app->port, app->token, "main");
    ok(page->invoke("vault_init", {{"accountPath", account}, {"keychainAccount", keychain}, {"username", "keeper"},
                                   {"password", password}, {"remember", false}}, 60s));
    ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
    ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    ok(page->invoke("card_save", {{"cardJson", card("One")}, {"encryptImages", true}}, 30s));

    // The archives go to a folder the user chose, and come back from a file chosen to restore.
    auto desktop = BridgeClient::platform(app->port, app->token);
    ASSERT_TRUE(desktop->ping());
    ovik::test::choose_in_dialog(*page, *desktop, "folder", {(home / "out").string()});
    const Json exported = ok(page->invoke("backup_export", {{"dir", (home / "out").string()}, {"filename", "b.zcbak"},
                                                            {"settings", {{"theme", "dark"}}}, {"extraImages", Json::object()},
                                                            {"created", "2026-01-01T00:00:00.000Z"},
                                                            {"skipped", Json::array()}}, 60s));
    const std::string path = exported["path"];
    EXPECT_EQ(ok(page->invoke("backup_peek", {{"path", path}}, 30s))["cards"].size(), 1u);

    // Without this change the name would be "One" after the export in any case, and a restore that
    // did nothing would pass.
    ok(page->invoke("card_save", {{"cardJson", card("Two")}, {"encryptImages", true}}, 30s));
    const Json restored = ok(page->invoke("backup_restore", {{"path", path}, {"syncReplace", false}}, 60s));
    EXPECT_EQ(restored["cards"], 1);
    EXPECT_EQ(restored["settings"], (Json{{"theme", "dark"}}));
    EXPECT_EQ(name_of(*page), "One");

    // Killed once the restore reports "saving": the next start has the old card or the new one.
    ok(page->invoke("card_save", {{"cardJson", card("Two")}, {"encryptImages", true}}, 30s));
    // Sent without waiting for the reply, so that the test can read progress events while the
    // restore is still running.
    page->send_invoke("backup_restore", {{"path", path}, {"syncReplace", false}});
    // Events of earlier stages are dropped. The 30 seconds apply to each event, not to the whole
    // wait.
    for (Json p = page->wait_event("backup-progress", 30s); p["stage"] != "saving";)
        p = page->wait_event("backup-progress", 30s);
    page.reset();
    desktop.reset();
    app.reset();  // SIGKILL

    app = std::make_unique<ovik::test::Running>(home);
    page = BridgeClient::ipc(app->port, app->token, "main");
    desktop = BridgeClient::platform(app->port, app->token);
    ASSERT_TRUE(desktop->ping());
    // The account exists since the first run, so it is unlocked here and not created again.
    ok(page->invoke("vault_unlock_password", {{"accountPath", account}, {"keychainAccount", keychain},
                                              {"password", password}, {"remember", false}}, 60s));
    ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
    const std::string after = name_of(*page);
    // The kill can land before or after the new state is committed, so both names pass. A card
    // that is missing or does not read fails.
    EXPECT_TRUE(after == "One" || after == "Two") << after;
    EXPECT_FALSE(std::filesystem::exists(root + "/.restore-staging"));
    ok(page->invoke("backup_unfinished", Json::object()));
    ovik::test::choose_in_dialog(*page, *desktop, "open", {path});
    EXPECT_EQ(ok(page->invoke("backup_restore", {{"path", path}, {"syncReplace", false}}, 60s))["cards"], 1);
    // Whichever name outlived the kill, a full restore must end at the archived one.
    EXPECT_EQ(name_of(*page), "One");
}
