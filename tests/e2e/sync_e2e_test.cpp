// Sync on the real program through the bridge: status before and after turning sync on, what
// the ledger counts once cards are saved, and the trash, conflict and vault commands of a
// group of one.
#include <gtest/gtest.h>

#include <utility>

#include "support/bridge_client.hpp"
#include "support/file_dialog.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

TEST(SyncE2e, EnableStatusTrashConflictsAndVaults) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");

    EXPECT_EQ(page->invoke("sync_status").error, "db not initialized");
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    const std::string account = (home / "data" / "ovik-account.json").string();
    const std::string keychain = "e2e-sync-" + std::to_string(::getpid());
    ovik::test::start_library(*page, {account, keychain, root});
    const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "c1"}, {"data", {{"name", "Ann"}}}};
    ok(page->invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}, 30s));

    const Json before = ok(page->invoke("sync_status", {{"ovikVault", nullptr}}));
    EXPECT_EQ(before["enabled"], false);
    ASSERT_TRUE(before["device"].is_string());
    EXPECT_EQ(before["device"].get<std::string>().size(), 32u);
    EXPECT_EQ(before["items"], 0);
    EXPECT_EQ(before["blocked"], nullptr);
    EXPECT_EQ(before["folder"], nullptr);
    EXPECT_EQ(before["ovik_migrating"], false);

    const Json on = ok(page->invoke("sync_enable", {{"name", "  "}}, 30s));
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["device"], before["device"]);  // the same id for the same vault
    EXPECT_EQ(on["items"], 2);                  // the card and this device's roster member, by the full scan
    EXPECT_EQ(on["stale"], false);
    // Turning it on again starts no new group.
    EXPECT_EQ(ok(page->invoke("sync_enable", {{"name", "Desk"}}, 30s))["items"], 2);

    // Every hooked save is in the ledger as soon as its command answers.
    auto items = [&] { return ok(page->invoke("sync_status"))["items"].get<int>(); };
    Json second = card;
    second["id"] = "c2";
    ok(page->invoke("card_save", {{"cardJson", second.dump()}, {"encryptImages", true}}, 30s));
    EXPECT_EQ(items(), 3);
    ok(page->invoke("vode_save", {{"vodeJson", Json{{"id", "v1"}, {"card_id", "c1"}, {"title", "t"}, {"messages", Json::array()}}.dump()}}));
    EXPECT_EQ(items(), 4);
    ok(page->invoke("settings_set", {{"key", "ui_theme"}, {"value", "{\"dark\":true}"}}));
    EXPECT_EQ(items(), 5);
    ok(page->invoke("card_delete", {{"id", "c2"}, {"deleteChats", false}}, 30s));
    EXPECT_EQ(items(), 4);

    EXPECT_EQ(ok(page->invoke("sync_trash")), Json::array());
    EXPECT_EQ(ok(page->invoke("sync_trash_empty")), 0);
    EXPECT_EQ(page->invoke("sync_trash_restore", {{"n", 7}}).error, "That item is not in the trash.");
    EXPECT_FALSE(page->invoke("sync_trash_restore", {{"n", 3.5}}).error.empty());

    EXPECT_EQ(ok(page->invoke("sync_conflicts")), Json::array());
    EXPECT_EQ(ok(page->invoke("sync_conflict_resolve", {{"id", nullptr}, {"choice", "both"}})), 0);
    EXPECT_EQ(page->invoke("sync_conflict_resolve", {{"id", "nope"}, {"choice", "mine"}}).error,
              "That conflict is not listed.");

    EXPECT_EQ(ok(page->invoke("sync_vaults")), (Json{{"synced", Json::array()}, {"local", Json::array()}}));
    EXPECT_EQ(page->invoke("sync_vault_set", {{"id", "x"}, {"on", true}}).error, "That vault is gone.");
    EXPECT_EQ(page->invoke("sync_vault_place", {{"vaultUuid", "u1"}, {"id", "x"}}).error,
              "That vault does not sync any more.");

    // Locked, with the library still open, the gate has no answer: nothing it guards runs.
    ok(page->invoke("vault_lock", {{"accountPath", account}, {"keychainAccount", keychain}, {"forget", false}}));
    const std::pair<const char*, Json> guarded[] = {
        {"sync_vaults", Json::object()},
        {"sync_trash", Json::object()},
        {"sync_trash_empty", Json::object()},
        {"sync_trash_restore", {{"n", 7}}},
        {"sync_conflicts", Json::object()},
        {"sync_conflict_resolve", {{"id", nullptr}, {"choice", "mine"}}},
        {"sync_vault_set", {{"id", "x"}, {"on", true}}},
        {"sync_vault_place", {{"vaultUuid", "u1"}, {"id", "x"}}},
    };
    for (const auto& [name, args] : guarded) EXPECT_EQ(page->invoke(name, args).error, "vault is locked") << name;
}

// An extra vault switched on and off for sync, a synced vault placed into a free one, and the
// refusals while an extra vault is open.
TEST(SyncE2e, WhichVaultsSync) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    const auto home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app(home);
    auto page = BridgeClient::ipc(app.port, app.token, "main");
    ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                      "e2e-sync-vaults-" + std::to_string(::getpid()), (home / "Documents" / "qel-vode" / "library").string()});
    auto desktop = BridgeClient::platform(app.port, app.token);
    ASSERT_TRUE(desktop->ping());
    std::vector<std::string> ids;
    for (const char* name : {"Second", "Third"}) {
        const std::string folder = (home / name).string();
        ovik::test::choose_in_dialog(*page, *desktop, "folder", {folder});
        ids.push_back(ok(page->invoke("vault_add", {{"name", name}, {"root", folder}}))["entry"]["id"]);
    }
    const int items = ok(page->invoke("sync_enable", {{"name", ""}}, 30s))["items"];
    auto live = [&] { return ok(page->invoke("sync_status"))["items"].get<int>(); };

    Json on = ok(page->invoke("sync_vault_set", {{"id", ids[0]}, {"on", true}}, 30s));
    ASSERT_EQ(on["synced"].size(), 1u) << on.dump();
    const std::string uuid = on["synced"][0]["vault_uuid"];
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(on["synced"][0]["name"], "Second");
    EXPECT_EQ(on["synced"][0]["here"], ids[0]);
    EXPECT_EQ(on["local"][0], (Json::array({ids[0], "Second", uuid})));
    EXPECT_EQ(live(), items + 1);  // the list entry, recorded as this device's change
    // Twice on is one entry; the setting is a synced list entry of the ledger.
    EXPECT_EQ(ok(page->invoke("sync_vault_set", {{"id", ids[0]}, {"on", true}}, 30s))["synced"].size(), 1u);

    EXPECT_EQ(page->invoke("sync_vault_place", {{"vaultUuid", uuid}, {"id", ids[1]}}).error,
              "That vault is on this device already.");
    Json off = ok(page->invoke("sync_vault_set", {{"id", ids[0]}, {"on", false}}, 30s));
    EXPECT_EQ(off["synced"], Json::array());
    EXPECT_EQ(off["local"][0][2], nullptr);
    EXPECT_EQ(live(), items);
    EXPECT_EQ(page->invoke("sync_vault_place", {{"vaultUuid", uuid}, {"id", ids[1]}}).error,
              "That vault does not sync any more.");

    ok(page->invoke("vault_switch", {{"id", ids[1]}}, 60s));
    EXPECT_EQ(page->invoke("sync_vaults").error, "Open your main vault to choose which vaults sync.");
    EXPECT_EQ(page->invoke("sync_vault_set", {{"id", ids[0]}, {"on", true}}).error,
              "Open your main vault to choose which vaults sync.");
}
