#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

// A new user: creates the local account, locks, unlocks with the password, and opens the
// encrypted library, exactly as the page does.
TEST(VaultE2e, CreateLockUnlockAndOpenTheDatabase) {
    const auto home = ovik::test::make_temp_dir();
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");

    const std::string account = (home / "data" / "vode.qel.desktop" / "ovik-account.json").string();
    const std::string keychain = "e2e-" + std::to_string(::getpid());
    const std::string root = (home / "Documents" / "qel-vode" / "reader").string();

    // Before anything exists: no database, no account.
    auto r = page->invoke("db_card_count");
    EXPECT_EQ(r.error, "db not initialized");
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), false);

    const Json kit = ok(page->invoke("vault_init", {{"accountPath", account},
                                                    {"keychainAccount", keychain},
                                                    {"username", "reader"},
                                                    {"password", "correct horse battery"},
                                                    {"remember", false}}, 60s));
    ASSERT_TRUE(kit.is_object()) << kit.dump();
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), true);
    const Json status = ok(page->invoke("vault_status", {{"accountPath", account}, {"keychainAccount", keychain}}));
    EXPECT_EQ(status["has_account"], true) << status.dump();

    ok(page->invoke("vault_lock", {{"accountPath", account}, {"keychainAccount", keychain}, {"forget", true}}));
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), false);

    r = page->invoke("vault_unlock_password", {{"accountPath", account},
                                                {"keychainAccount", keychain},
                                                {"password", "wrong"},
                                                {"remember", false}}, 60s);
    EXPECT_EQ(r.error, "incorrect password");
    ok(page->invoke("vault_unlock_password", {{"accountPath", account},
                                               {"keychainAccount", keychain},
                                               {"password", "correct horse battery"},
                                               {"remember", false}}, 60s));
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), true);

    ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
    EXPECT_EQ(ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s)), nullptr);
    EXPECT_EQ(ok(page->invoke("db_card_count")), 0);
    EXPECT_TRUE(std::filesystem::exists(root + "/ovik.db"));
    EXPECT_EQ(ovik::test::read_file(root + "/.qelchat-vault"), "default");
}
