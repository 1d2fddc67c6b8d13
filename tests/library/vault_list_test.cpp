// The vault list and the commands that list, name, remove, add and switch vaults, on real vault
// folders under one account.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_manage.hpp"
#include "library/vaults/vault_switch.hpp"
#include "library/vaults_startup.hpp"
#include "support/error_of.hpp"
#include "vaults_support.hpp"

using namespace ovik;
using namespace ovik::library;
using ovik::test::error_of;
using ovik::test::VaultAccount;
using Json = nlohmann::json;

// Follows the vault list from its stored JSON text up to the commands that change it. The text and
// name rules are tested on plain strings, while the commands run on a VaultAccount, whose key,
// database handle and registry they share. Adding a vault gives the id that renaming, switching
// and removing then take, and an open vault has to be switched away from before it can be removed.
// Effects are mostly read back through the stored list or the data root, and refusals are compared
// by their full message.
TEST(VaultList, ReadsStrictlyAndWritesEveryKeyBack) {
    EXPECT_EQ(vault_list_parse("{}"), VaultList{});
    // The second entry has no sync_uuid. As the written text must equal the input exactly, an
    // unset sync_uuid has to be left out, while a created_at of 0 is still written.
    const std::string full =
        R"({"active":"e1","home_name":"Home","list":[{"id":"e1","name":"A","root":"/a","created_at":5,"sync_uuid":"s"},{"id":"e2","name":"B","root":"/b","created_at":0}]})";
    const VaultList read = vault_list_parse(full);
    ASSERT_EQ(read.list.size(), 2u);
    EXPECT_EQ(read.list[0].sync_uuid, "s");
    EXPECT_EQ(vault_list_text(read), full);
    // Unknown keys are skipped; a missing created_at reads as 0.
    EXPECT_EQ(vault_list_parse(R"({"x":1,"list":[{"id":"e","name":"n","root":"/r","y":2}]})").list.at(0).created_at, 0);
    // One bad part voids the whole text, not just the entry it is in: an entry without a root, a
    // root of the wrong type or a repeated "active" each give the empty list.
    for (const char* bad : {"not json", "[]", R"({"list":{}})", R"({"list":[{"id":"e","name":"n"}]})",
                            R"({"active":1})", R"({"active":"a","active":"b"})", R"({"list":[{"id":"e","name":"n","root":7}]})"})
        EXPECT_EQ(vault_list_parse(bad), VaultList{}) << bad;
}

TEST(VaultList, NamesAndBackupNames) {
    EXPECT_EQ(error_of([] { vault_name_rule("  "); }), "Give the vault a name.");
    // The length is passed because the string would otherwise end at the zero byte and read as
    // plain "W".
    EXPECT_EQ(error_of([] { vault_name_rule(std::string("W\0ork", 5)); }), "That vault name is not allowed.");
    EXPECT_EQ(vault_name_rule(" Work "), "Work");
    EXPECT_EQ(vault_name_rule(std::string(61, 'a')), std::string(60, 'a'));
    std::string wide;
    // Each of these characters takes four bytes in UTF-8, so 60 of them make 240 bytes. The limit
    // of 60 therefore counts characters, not bytes, and a cut never falls inside one.
    for (int i = 0; i < 60; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_EQ(vault_name_rule(wide), wide);
    EXPECT_EQ(vault_name_rule(wide + "x"), wide);

    // The vault's name goes before a final .zcbak, or at the end if there is none; earlier dots
    // belong to the stem, as in "a.b". Each character unfit for a file name becomes one
    // underscore, so the seven in the last row give seven.
    const std::tuple<const char*, const char*, const char*> names[] = {
        {"backup.zcbak", "Old: 2024", "backup (Old_ 2024).zcbak"},
        {"backup", "A/B", "backup (A_B)"},
        {".zcbak", "V", " (V).zcbak"},
        {"a.b.zcbak", "V", "a.b (V).zcbak"},
        {"x", "*?\"<>|\\", "x (_______)"},
    };
    for (auto [file, vault, expected] : names) EXPECT_EQ(vault_backup_name(file, vault), expected) << file;
}

TEST(VaultList, RenameRemoveAndList) {
    VaultAccount a;
    EXPECT_EQ(vaults_list(a.v.vault, a.db, a.registry).dump(), R"({"open":null,"home_name":null,"home_root":")" + a.main() + R"(","list":[],"fell_back":null})");
    EXPECT_EQ(error_of([&] { vault_remove(a.v.vault, a.db, a.registry, "x"); }), "That vault is gone.");

    const Json added = vault_add(a.v.vault, a.db, a.registry, "Work", a.folder("work"));
    const std::string id = added["entry"]["id"];
    // The empty id and no id both mean the main vault, so the second rename replaces "Home" with
    // "Home too".
    vault_rename(a.v.vault, a.db, a.registry, std::string(), "Home");
    vault_rename(a.v.vault, a.db, a.registry, std::nullopt, "Home too");
    vault_rename(a.v.vault, a.db, a.registry, id, "Office");
    EXPECT_EQ(error_of([&] { vault_rename(a.v.vault, a.db, a.registry, "nope", "x"); }), "That vault is gone.");
    Json listed = vaults_list(a.v.vault, a.db, a.registry);
    EXPECT_EQ(listed["home_name"], "Home too");
    EXPECT_EQ(listed["list"][0]["name"], "Office");
    EXPECT_EQ(listed["list"][0]["missing"], false);

    // A moved folder lists as missing, and no longer once it is back.
    std::filesystem::rename(a.folder("work"), a.folder("moved"));
    // The flag follows the disk at the time of listing; the stored entry isn't touched when a
    // folder moves away.
    EXPECT_EQ(vaults_list(a.v.vault, a.db, a.registry)["list"][0]["missing"], true);
    std::filesystem::rename(a.folder("moved"), a.folder("work"));
    EXPECT_EQ(vaults_list(a.v.vault, a.db, a.registry)["list"][0]["missing"], false);

    vault_switch(a.switching(), id);
    EXPECT_EQ(error_of([&] { vault_remove(a.v.vault, a.db, a.registry, id); }),
              "Switch to another vault before removing this one.");
    vault_switch(a.switching(), std::nullopt);
    // Going back to the main vault clears the stored active id.
    EXPECT_EQ(vault_list_read(a.v.vault, a.db).active, std::nullopt);
    vault_switch(a.switching(), id);
    vault_switch(a.switching(), std::string());  // "" is the main vault too
    // The list still names the extra vault as active only while it is open; removing it clears it.
    EXPECT_EQ(vault_remove(a.v.vault, a.db, a.registry, id), a.folder("work"));
    EXPECT_TRUE(vault_list_read(a.v.vault, a.db).list.empty());
    // Removing a vault takes it off the list only; its folder and database stay on disk and can be
    // added again.
    EXPECT_TRUE(std::filesystem::exists(a.folder("work") + "/ovik.db"));
}

TEST(VaultAdd, RefusesWhatIsNotANewExtraVault) {
    VaultAccount a;
    const auto add = [&](const std::string& root) {
        return error_of([&] { vault_add(a.v.vault, a.db, a.registry, "V", root); });
    };
    // New and empty: created with the full schema and no settings table.
    const Json fresh = vault_add(a.v.vault, a.db, a.registry, "New", a.folder("new") + "/");
    EXPECT_EQ(fresh["adopted"], false);
    EXPECT_EQ(fresh["entry"]["root"], a.folder("new"));
    {
        auto conn = library::vault_open_folder(a.folder("new"), std::nullopt, a.v.vault);
        // An extra vault has no settings of its own, as these stay with the main vault. A settings
        // table in a folder is also what gets it refused as an account's main vault.
        EXPECT_FALSE(conn->table_exists("settings"));
        EXPECT_TRUE(conn->table_exists("cards"));
    }
    // Removed earlier, then added again: adopted under a new id.
    vault_remove(a.v.vault, a.db, a.registry, fresh["entry"]["id"]);
    // The folder still holds a database that this account's key opens, so it is taken over as it
    // is instead of being created.
    const Json again = vault_add(a.v.vault, a.db, a.registry, "New", a.folder("new"));
    EXPECT_EQ(again["adopted"], true);
    EXPECT_NE(again["entry"]["id"], fresh["entry"]["id"]);

    {
        vault::Vault other;
        // A random key makes this database unreadable with the account's own key, which is what
        // the first refusal below rests on.
        other.install(test::random_key());
        library::vault_open_folder(a.folder("foreign"), std::nullopt, other);
    }
    std::filesystem::create_directories(a.folder("nested"));
    std::filesystem::create_symlink(a.main(), a.folder("nested") + "/link");

    // Roots are resolved before they are compared. The test folders lie directly inside the main
    // folder, so "new/.." is the main vault itself and "new/../.." its parent, which is refused
    // for containing it. The symlink likewise leads back to the main vault.
    const std::pair<std::string, std::string> cases[] = {
        {a.folder("foreign"), "That folder holds a vault from another account or password."},
        {a.folder("new"), "That folder is already one of your vaults."},
        {a.main(), "That folder is already one of your vaults."},
        {a.folder("new") + "/../..", "That folder holds your main vault. Choose another one."},
        {a.main() + "/", "That folder is already one of your vaults."},
        {a.folder("nested") + "/link", "That folder is already one of your vaults."},
        {a.folder("new") + "/..", "That folder is already one of your vaults."},
        {std::filesystem::path(a.main()).parent_path().string(), "That folder holds your main vault. Choose another one."},
        {"  ", "Choose a folder for the vault."},
    };
    for (const auto& [root, text] : cases) EXPECT_EQ(add(root), text) << root;
    // Only "New" is listed, so none of the refused calls left an entry behind.
    EXPECT_EQ(vault_list_read(a.v.vault, a.db).list.size(), 1u);
    // Inside the main folder is accepted.
    EXPECT_EQ(vault_add(a.v.vault, a.db, a.registry, "Inner", a.folder("inner"))["adopted"], false);
}

TEST(VaultAdd, RefusesAnAccountsMainVault) {
    VaultAccount a;
    const std::string other = a.folder("othermain");
    {
        // Made with the account's own key, so the refusal comes from the settings table and not
        // from a key that doesn't fit. The block closes the connection before the folder is added.
        auto conn = library::vault_open_folder(other, std::nullopt, a.v.vault);
        conn->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, blob TEXT NOT NULL)");
        conn->exec("INSERT INTO settings VALUES ('k','v')");
    }
    EXPECT_EQ(error_of([&] { vault_add(a.v.vault, a.db, a.registry, "V", other); }),
              "That folder holds an account's main vault, not an extra one.");
    EXPECT_TRUE(vault_list_read(a.v.vault, a.db).list.empty());
}

TEST(VaultSwitch, SettingsStayAccountWideAndTheLastVaultReopens) {
    VaultAccount a;
    int stops = 0, leaves = 0, changed = 0;
    a.hooks.switch_begins.add([&] { ++stops; });
    a.hooks.switch_leaves.add([&] { ++leaves; });
    a.hooks.vault_changed.add([&] { ++changed; });
    const std::string id = vault_add(a.v.vault, a.db, a.registry, "Work", a.folder("work"))["entry"]["id"];

    vault_switch(a.switching(), id);
    EXPECT_EQ(a.root.peek(), a.folder("work"));
    // While an extra vault is open, the main vault's database is attached to the same connection
    // under the name "home".
    EXPECT_EQ(home_attached(*a.db.lock()), "home");
    // Written while "Work" is open but read back further down with the main vault open, which
    // works only if the value went to the main vault's database.
    storage::settings_write(a.db, a.v.vault, "theme", "dark");
    // One switch runs each of the three hooks exactly once.
    EXPECT_EQ(std::make_tuple(stops, leaves, changed), std::make_tuple(1, 1, 1));

    // A restart reopens the vault switched to last.
    a.init();
    EXPECT_EQ(a.registry.get().open->id, id);
    vault_switch(a.switching(), std::nullopt);
    EXPECT_EQ(a.root.peek(), a.main());
    EXPECT_EQ(home_attached(*a.db.lock()), "main");
    EXPECT_EQ(storage::settings_read(a.db, a.v.vault, "theme"), "dark");

    EXPECT_EQ(error_of([&] { vault_switch(a.switching(), "nope"); }), "That vault is gone.");
    std::filesystem::rename(a.folder("work"), a.folder("gone"));
    EXPECT_EQ(error_of([&] { vault_switch(a.switching(), id); }), "The folder for \"Work\" isn't there: " + a.folder("work"));
    // The failed switch left the main vault open: the folder is checked before the open vault is
    // given up.
    EXPECT_EQ(a.root.peek(), a.main());

    // With the job slot held nothing runs, direct sync is not even stopped.
    const auto held = a.job.take();
    const int before = stops;
    EXPECT_EQ(error_of([&] { vault_switch(a.switching(), std::nullopt); }), "A backup or restore is already running.");
    // An unchanged count shows that the job slot is claimed before the switch_begins hooks run.
    EXPECT_EQ(stops, before);
}

TEST(VaultSwitch, OtherVaultsForTheBackup) {
    VaultAccount a;
    const std::string one = vault_add(a.v.vault, a.db, a.registry, "One", a.folder("one"))["entry"]["id"];
    vault_add(a.v.vault, a.db, a.registry, "Two", a.folder("two"));
    vault_add(a.v.vault, a.db, a.registry, "Gone", a.folder("gone"));
    // The folder goes but the list entry stays, which gives the backup a vault it has to skip.
    std::filesystem::remove_all(a.folder("gone"));
    // With the main vault open there is no second connection to make, so the result is null.
    EXPECT_EQ(main_vault_db_open(a.v.vault, a.registry), nullptr);

    vault_switch(a.switching(), one);
    // "One" is left out because it is the open vault. "Two" is opened, and "Gone" is reported with
    // its name and folder without stopping the rest.
    const auto others = vaults_open_others(a.v.vault, a.db, a.registry);
    ASSERT_EQ(others.opened.size(), 1u);
    EXPECT_EQ(others.opened[0].name, "Two");
    EXPECT_EQ(others.skipped, std::vector<std::string>{"vault Gone: its folder isn't there (" + a.folder("gone") + ")"});
    auto home = main_vault_db_open(a.v.vault, a.registry);
    ASSERT_NE(home, nullptr);
    // On this separate connection the main vault is the database itself, so its schema is "main"
    // and not an attached "home".
    EXPECT_EQ(home_attached(*home), "main");
}
