/*
 * Drives the running program over its bridge through the life of an account and its vaults,
 * checking both the replies and what lands on disk. Each test starts its own program in a fresh
 * home folder, and its steps build on one another: the account has to be unlocked before the
 * database opens, and cards have to be saved before they can move. The second test also connects
 * as the desktop side, because the folder for a new vault is picked in a dialog.
 */
#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

// A new user: creates the local account, locks, unlocks with the password, and opens the
// encrypted library, exactly as the page does.
TEST(VaultE2e, CreateLockUnlockAndOpenTheDatabase) {
    // The order of these locals matters: they are destroyed in reverse, so the program has ended
    // by the time its home folder is removed.
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");

    const std::string account = (home / "data" / "vode.qel.desktop" / "ovik-account.json").string();
    const std::string keychain = "e2e-" + std::to_string(::getpid());
    const std::string root = (home / "Documents" / "qel-vode" / "reader").string();

    // Before anything exists: no database, no account.
    auto r = page->invoke("db_card_count");
    // A database that isn't open answers with an error, not with zero; the same call gives 0 once
    // `db_init` has run on an empty library.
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
    // Seeing the vault locked here is what makes the later `true` prove that the password opened
    // it.
    EXPECT_EQ(ok(page->invoke("vault_is_unlocked")), false);

    // The wrong password comes first, so the test also shows that a failed attempt doesn't stop
    // the right one from working.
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

    // The root is claimed for the account before the database is opened in it. Afterwards the
    // marker file in the root holds the `accountId` given here.
    ok(page->invoke("claim_data_root", {{"root", root}, {"accountId", "default"}}));
    EXPECT_EQ(ok(page->invoke("db_init", {{"dbPath", root + "/ovik.db"}, {"legacyPath", nullptr}}, 60s)), nullptr);
    EXPECT_EQ(ok(page->invoke("db_card_count")), 0);
    EXPECT_TRUE(std::filesystem::exists(root + "/ovik.db"));
    EXPECT_EQ(ovik::test::read_file(root + "/.qelchat-vault"), "default");
}

// A second vault: added, switched to, given a card moved from the main vault, and left again;
// the page's settings stay the account's throughout.
TEST(VaultE2e, AddSwitchMoveAndSwitchBack) {
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                      "e2e-vaults-" + std::to_string(::getpid()), root});
    // Two cards, so that one can move and one can stay: each vault should end up with exactly one.
    for (const char* id : {"c1", "c2"}) {
        const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", std::string("Card ") + id}}}};
        ok(page->invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}, 30s));
    }
    // This chat belongs to c1 and has to follow it into the second vault. The theme is set while
    // the main vault is open and read back from the other one.
    ok(page->invoke("vode_save", {{"vodeJson", Json{{"id", "v1"}, {"card_id", "c1"}, {"title", "t"}, {"messages", Json::array()}}.dump()}}));
    ok(page->invoke("settings_set", {{"key", "theme"}, {"value", "dark"}}));

    const std::string extra = (home / "second").string();
    auto desktop = BridgeClient::platform(app.port, app.token);
    ASSERT_TRUE(desktop->ping());
    // The desktop client answers the folder dialog with the same path that `vault_add` names next.
    ovik::test::choose_in_dialog(*page, *desktop, "folder", {extra});
    const Json added = ok(page->invoke("vault_add", {{"name", "Second"}, {"root", extra}}));
    // The test puts nothing in that folder, so there is no existing vault to take over and
    // `adopted` is false.
    EXPECT_EQ(added["adopted"], false) << added.dump();
    const std::string id = added["entry"]["id"];
    const Json moved = ok(page->invoke("cards_move_to_vault", {{"ids", {"c1"}}, {"target", id}}, 60s));
    // Comparing the text pins the whole report, so an added or renamed count fails too. One card
    // was named and it has one chat, hence 1 and 1.
    EXPECT_EQ(moved.dump(), R"({"cards":1,"chats":1,"group_stayed":0,"lorebooks":0,"missing":0})");
    // Moving doesn't switch vaults: this still counts the main one, where two cards less c1 leaves
    // one.
    EXPECT_EQ(ok(page->invoke("db_card_count")), 1);

    ok(page->invoke("vault_switch", {{"id", id}}, 60s));
    EXPECT_EQ(ok(page->invoke("vaults_list"))["open"], id);
    // Both vaults now hold one card, so the count can't tell them apart; the name on the next line
    // does.
    EXPECT_EQ(ok(page->invoke("db_card_count")), 1);
    EXPECT_EQ(ok(page->invoke("card_list")).at(0)["name"], "Card c1");
    EXPECT_EQ(ok(page->invoke("vode_list", {{"cardId", "c1"}})).size(), 1u);
    EXPECT_EQ(ok(page->invoke("settings_get", {{"key", "theme"}})), "dark");

    // A null id stands for the main vault, and `vaults_list` reports it as open in the same way.
    ok(page->invoke("vault_switch", {{"id", nullptr}}, 60s));
    EXPECT_EQ(ok(page->invoke("vaults_list"))["open"], nullptr);
    // Finding c2 here, after the count of one above, shows that c1 was moved and not copied.
    EXPECT_EQ(ok(page->invoke("card_list")).at(0)["name"], "Card c2");
}
