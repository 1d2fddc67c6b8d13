// The sync folder setting: the mailbox it names, and what choosing or clearing it stores.
#include <gtest/gtest.h>

#include "core/atomic_write.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/group/group_key.hpp"
#include "sync/transport/folder_setting.hpp"

using namespace ovik;
using ovik::test::error_of;

// Checks the setting from both ends: sync_folder_box turns the stored text into a mailbox or an
// error, and sync_folder_set checks a path before storing it. Values are also written straight to
// the settings store, which gets past the setter's checks. Errors are compared by their text.
TEST(SyncFolder, TheSettingNamesTheMailboxOrSaysWhyNot) {
    struct Case {
        std::optional<std::string> stored;
        std::string dir_or_error;
    };
    const Case cases[] = {
        {std::nullopt, "Choose a sync folder first."},
        {"   ", "Choose a sync folder first."},
        {"content://com.android/tree/x", "That sync folder was chosen on a phone."},
        {" /srv/Sync \n", "/srv/Sync/qel-sync/box"},
        // Stored by an earlier build that took any path: no folder here.
        {"c1", "That folder does not exist."},
        {"/srv/a\x01b", "That folder does not exist."},
    };
    for (const Case& c : cases) {
        // A new library per case, so the first case really has no setting and none sees the value
        // of another.
        test::CardLibrary lib;
        if (c.stored) storage::settings_write(lib.db, lib.v.vault, "sync_folder", *c.stored);
        // Takes either the mailbox path or the error text, so one expected column serves both
        // outcomes.
        std::string got;
        try {
            got = sync::sync_folder_box(lib.v.vault, lib.db).dir().string();
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.dir_or_error) << c.stored.value_or("(none)");
    }
}

TEST(SyncFolder, SettingStoresAnExistingFolderTrimmedAndClearsOnBlank) {
    test::CardLibrary lib;
    const auto stored = [&] { return storage::settings_read(lib.db, lib.v.vault, "sync_folder"); };
    const std::string folder = lib.v.dir / "shared";
    std::filesystem::create_directory(folder);

    sync::sync_folder_set(lib.v.vault, lib.db, "  " + folder + " ");
    EXPECT_EQ(stored(), folder);
    EXPECT_EQ(error_of([&] { sync::sync_folder_set(lib.v.vault, lib.db, folder + "/missing"); }), "That folder does not exist.");
    EXPECT_EQ(stored(), folder);
    // The second round starts with the setting already cleared, so clearing twice is covered too.
    for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        sync::sync_folder_set(lib.v.vault, lib.db, blank);
        EXPECT_EQ(stored(), std::nullopt);
    }

    // A phone's folder set again stays as it is, although it is no folder here.
    storage::settings_write(lib.db, lib.v.vault, "sync_folder", "content://tree");
    EXPECT_NO_THROW(sync::sync_folder_set(lib.v.vault, lib.db, "content://tree"));
    EXPECT_EQ(stored(), "content://tree");

    // Comes last: once this setting exists, even the folder accepted above is refused.
    storage::settings_write(lib.db, lib.v.vault, "ovik_account", "{}");
    EXPECT_EQ(error_of([&] { sync::sync_folder_set(lib.v.vault, lib.db, folder); }), sync::kGateOffText);
}

TEST(SyncFolder, RefusesWhatIsNotAnAbsolutePathToAnExistingFolder) {
    test::CardLibrary lib;
    const std::string folder = lib.v.dir / "shared";
    std::filesystem::create_directory(folder);
    // These two folders really exist, so their refusal comes from the control character in the
    // path and not from a missing folder.
    std::filesystem::create_directory(folder + "\x01x");
    std::filesystem::create_directory(folder + "\nx");
    core::write_atomic(folder + "/file", std::string_view("not a folder"));
    // Stored first, so every refusal below can be seen to leave the earlier choice in place.
    sync::sync_folder_set(lib.v.vault, lib.db, folder);
    // The NUL cases need std::string(1, '\0'), as a literal would end there. A C path call stops
    // at the NUL too: folder + NUL + "x" would pass for the existing folder if only the disk were
    // asked.
    const std::string refused[] = {
        "c1", ".", "..", "./shared", "shared", folder + "/missing", folder + "/file", folder + "\x01x", folder + "\nx",
        folder + std::string(1, '\0') + "x", std::string(1, '\0') + folder,
    };
    for (const std::string& path : refused) {
        EXPECT_EQ(error_of([&] { sync::sync_folder_set(lib.v.vault, lib.db, path); }), "That folder does not exist.") << path;
        EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, "sync_folder"), folder) << path;
    }
}
