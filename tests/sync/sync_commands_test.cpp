// The vault-list and trash commands as the dispatcher calls them, on a real main vault, with
// the sync gate open and then holding sync off.
#include <gtest/gtest.h>

#include "ipc/command_table.hpp"
#include "library/vaults_support.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/commands/commands.hpp"

using namespace ovik;

TEST(SyncCommands, TheVaultListAnswersWhileTheGateHoldsSyncOffAndEmptyingTheTrashAnswersNothing) {
    test::VaultAccount a;
    ipc::StateRegistry states;
    states.manage(a.db);
    states.manage(a.v.vault);
    ipc::CommandTable table;
    sync::register_commands(table);
    const auto call = [&](const char* name) {
        const ipc::CommandEntry* entry = table.find(name);
        if (entry == nullptr) throw std::logic_error(name);
        const ipc::Payload payload = ipc::Json::object();
        const ipc::Window window{"main"};
        const std::shared_ptr<ipc::ChannelSink> channels;
        return ipc::Json(std::get<ipc::OrderedJson>(entry->run({name, payload, window, states, channels})));
    };
    const ipc::Json none = {{"synced", ipc::Json::array()}, {"local", ipc::Json::array()}};

    EXPECT_EQ(call("sync_trash_empty"), nullptr);
    EXPECT_EQ(call("sync_vaults"), none);

    storage::settings_write(a.db, a.v.vault, "ovik_account", "{}");  // ovikhub may hold the key
    EXPECT_EQ(call("sync_vaults"), none);
    const std::string off = "Sync is off for this vault while ovikhub may still hold a copy of its key.";
    EXPECT_EQ(test::error_of([&] { call("sync_trash"); }), off);
    EXPECT_EQ(test::error_of([&] { call("sync_trash_empty"); }), off);
}
