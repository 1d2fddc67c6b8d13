// The vault-list and trash commands as the dispatcher calls them, on a real main vault: with the
// sync gate open, then holding sync off, then with the vault locked.
#include <gtest/gtest.h>

#include <vector>

#include "ipc/command_table.hpp"
#include "library/vaults_support.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/commands/commands.hpp"

using namespace ovik;

namespace {

struct Commands {
    test::VaultAccount a;
    ipc::StateRegistry states;
    ipc::CommandTable table;

    Commands() {
        states.manage(a.db);
        states.manage(a.v.vault);
        sync::register_commands(table);
    }
    ipc::Json call(const char* name) {
        const ipc::CommandEntry* entry = table.find(name);
        if (entry == nullptr) throw std::logic_error(name);
        const ipc::Payload payload = ipc::Json::object();
        const ipc::Window window{"main"};
        const std::shared_ptr<ipc::ChannelSink> channels;
        return ipc::Json(std::get<ipc::OrderedJson>(entry->run({name, payload, window, states, channels})));
    }
    std::string error(const char* name) {
        return test::error_of([&] { call(name); });
    }
};

const char* const kOff = "Sync is off for this vault while ovikhub may still hold a copy of its key.";

}  // namespace

// Emptying answers how many entries went, and the list of vaults that sync is what the page
// sees with the gate open.
TEST(SyncCommands, EmptyingTheTrashAnswersHowManyEntriesWent) {
    Commands c;
    EXPECT_EQ(c.call("sync_trash_empty"), 0);
    sync::trash_insert(c.a.db, "card", "c1", sync::kWhyPeerDeleted, "d1", {{"data", {{"name", "Ann"}}}});
    sync::trash_insert(c.a.db, "card", "c2", sync::kWhyNotKept, "d1", {{"data", {{"name", "Bo"}}}});
    sync::trash_insert(c.a.db, "vode", "v1", sync::kWhyPeerDeleted, "d2", {{"messages", ipc::Json::array()}});
    EXPECT_EQ(c.call("sync_trash").size(), 3u);
    EXPECT_EQ(c.call("sync_trash_empty"), 3);
    EXPECT_EQ(c.call("sync_trash"), ipc::Json::array());
    EXPECT_EQ(c.call("sync_trash_empty"), 0);
    EXPECT_EQ(c.call("sync_vaults"), (ipc::Json{{"synced", ipc::Json::array()}, {"local", ipc::Json::array()}}));
}

// While the gate is shut the vault list and the trash commands fail with the gate's sentence
// and read nothing else: the trash stays as it was. With the vault locked, though no gate
// setting is stored, the gate has no answer: they fail with the lock's text, and emptying the
// trash deletes nothing.
TEST(SyncCommands, TheGateShutOrTheVaultLockedStopsTheList) {
    struct Case {
        const char* what;
        void (*make)(test::VaultAccount&);
        std::vector<const char*> commands;
        const char* error;
    };
    const Case cases[] = {
        {"ovikhub may hold the key",
         [](test::VaultAccount& a) { storage::settings_write(a.db, a.v.vault, "ovik_account", "{}"); },
         {"sync_vaults", "sync_trash", "sync_trash_empty"}, kOff},
        {"the vault is locked", [](test::VaultAccount& a) { a.v.vault.take_and_wipe(); },
         {"sync_vaults", "sync_trash", "sync_trash_empty"}, "vault is locked"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Commands c;
        sync::trash_insert(c.a.db, "card", "c1", sync::kWhyPeerDeleted, "d1", {{"data", {{"name", "Ann"}}}});
        k.make(c.a);
        for (const char* name : k.commands) EXPECT_EQ(c.error(name), k.error) << name;
        auto conn = c.a.db.lock();
        auto st = conn->prepare("SELECT COUNT(*) FROM sync_trash");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_int64(0), 1);
    }
}
