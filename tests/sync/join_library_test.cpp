// Joining a synced library that is not the open one: the arrived key put into the locked new
// library, the merge copy of the library being left, finishing inside the new library, and
// dropping the join.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/json_strict.hpp"
#include "group_devices_fixture.hpp"
#include "library/backup_job.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/group/member_records.hpp"
#include "sync/lobby/join_library.hpp"
#include "sync/lobby/lobby_ask.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// One library plays both sides of a join: export_copy() treats it as the library being left,
// finish() as the new one being entered. The steps are linked by the waiting join, which carries
// the key, session, counts and merge flag, and by the copy's two paths in the app folder.
struct JoinLibrary : ::testing::Test {
    test::CardLibrary lib;
    test::TempFolder app;
    sync::MergeCopy copy{app / "sync-merge.zcbak", app / "sync-merge.partial"};
    account::LobbyJoinState join;
    library::BackupJob job;
    sync::DeviceFiles files;
    sync::VaultSyncLocks locks;

    // A key from the restore passphrase: no group comes with it.
    void wait_for(const core::Key& key) { join.join = account::LobbyJoin{key, "", std::nullopt, std::nullopt, "", false}; }
    // Finishing compares the vault's key with the waiting one, so waiting for the library's own
    // key makes it the approved library.
    void wait_for_this_library() { wait_for(lib.v.vault.key()); }

    void export_copy() {
        sync::merge_export({job, lib.v.vault, lib.db, lib.root, lib.images}, join, copy, nlohmann::json::object(), {},
                           1'700'000'000'000);
    }
    // Id and name describe the library set aside, and the result is the path of the merge copy if
    // there is one to merge. The identity is handed over as callbacks, so the device file is
    // touched only when the join asks for it.
    std::optional<std::string> finish(std::optional<std::string> id = "x-1", std::optional<std::string> name = "ada-old",
                                      std::int64_t now = 1'700'000'000'000) {
        const sync::JoinFinishPlace place{lib.v.vault, lib.db, files, locks, lib.root,
                                          [this] { return sync::device_file_load(files, app.path(), lib.root.get()); },
                                          [this](const std::string& id) {
                                              return sync::device_slot_claim(files, app.path(), lib.root.get(), id);
                                          }};
        return sync::join_finish(place, join, {"  ", std::move(id), std::move(name), now}, copy.file);
    }
    // Null when no note was ever written, which tests tell apart from an empty list.
    nlohmann::json notes() {
        const auto text = storage::settings_read(lib.db, lib.v.vault, sync::kSetAsideKey);
        return text ? core::json_read_strict(*text) : nlohmann::json();
    }
};

TEST_F(JoinLibrary, WithoutAWaitingJoinEveryStepEndsAndDroppingStillRemovesTheCopy) {
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"key", [&] { sync::join_key_install(join, lib.v.vault); }},
        {"export", [&] { export_copy(); }},
        {"finish", [&] { finish(); }},
    };
    // Locked first, because an open vault would give the key step another reason to refuse.
    lib.lock_vault();
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::error_of(step), sync::kRequestEndedText);
        EXPECT_FALSE(lib.v.vault.holds_key());
        EXPECT_FALSE(fs::exists(copy.file));
    }
    EXPECT_EQ(test::error_of([&] { sync::merge_done(copy); }), "<no error>");
    // Files left by an earlier join must go even when no join is waiting, both the finished copy
    // and the partial one.
    put(copy.file, "left over");
    put(copy.partial, "part of it");
    sync::join_drop(join, copy);
    EXPECT_FALSE(fs::exists(copy.file));
    EXPECT_FALSE(fs::exists(copy.partial));
}

TEST_F(JoinLibrary, TheKeyGoesOnlyIntoALockedVaultAndTheJoinKeepsWaiting) {
    const auto key = test::random_key();
    const auto own = lib.v.vault.key();
    wait_for(key);
    // The vault is still open: the install is refused and the key in use stays as it was.
    EXPECT_EQ(test::error_of([&] { sync::join_key_install(join, lib.v.vault); }), sync::kLockVaultFirstText);
    EXPECT_EQ(lib.v.vault.key(), own);
    lib.lock_vault();
    sync::join_key_install(join, lib.v.vault);
    EXPECT_EQ(lib.v.vault.key(), key);
    // The first install unlocked the vault, so repeating it meets the same rule as any open vault.
    EXPECT_EQ(test::error_of([&] { sync::join_key_install(join, lib.v.vault); }), sync::kLockVaultFirstText);
    // Installing does not use up the join; finishing still needs it to compare keys.
    ASSERT_TRUE(join.join);
    EXPECT_EQ(join.join->key, key);
}

TEST_F(JoinLibrary, TheMergeCopyIsAPrivateWholeArchiveAndMarksTheJoin) {
    wait_for(test::random_key());
    {
        // Holds the backup slot until the block ends. Without the inner scope the export further
        // down would be refused too.
        auto busy = job.take();
        EXPECT_EQ(test::error_of([&] { export_copy(); }), "A backup or restore is already running.");
    }
    // A refused export leaves neither a file nor the merge flag, so finishing would not look for a
    // copy.
    EXPECT_FALSE(fs::exists(copy.file));
    EXPECT_FALSE(join.join->merge);

    export_copy();
    struct stat st {};
    ASSERT_EQ(::stat(copy.file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_GT(st.st_size, 0);
    EXPECT_FALSE(fs::exists(copy.partial));
    EXPECT_TRUE(join.join->merge);
    EXPECT_FALSE(job.busy());

    sync::merge_done(copy);
    EXPECT_FALSE(fs::exists(copy.file));
    sync::merge_done(copy);  // gone already: done
}

TEST_F(JoinLibrary, AnExtraVaultDoesNotMerge) {
    wait_for(test::random_key());
    // Without its settings table the library counts as an extra vault, and the refusal must also
    // free the backup slot.
    lib.exec("DROP TABLE settings");
    EXPECT_EQ(test::error_of([&] { export_copy(); }), sync::kHomeVaultMergesText);
    EXPECT_FALSE(fs::exists(copy.file));
    EXPECT_FALSE(job.busy());
}

TEST_F(JoinLibrary, FinishingNeedsTheApprovedKey) {
    // A random key that the open vault does not hold, so finishing stops before it writes a note.
    wait_for(test::random_key());
    EXPECT_EQ(test::error_of([&] { finish(); }), sync::kNotApprovedLibraryText);
    EXPECT_TRUE(notes().is_null());
    // A locked vault has no key to compare, so the lock is reported instead of the wrong library.
    lib.lock_vault();
    EXPECT_EQ(test::error_of([&] { finish(); }), "vault is locked");
}

TEST_F(JoinLibrary, FinishingStoresTheSessionAndOneNotePerLibrarySetAside) {
    wait_for_this_library();
    account::Stored s;
    s.account = {{"email", "ada@example.org"}};
    s.refresh = "refresh-1";
    s.via = "password";
    join.join->session = s;
    // In the order cards, chats, lorebooks: 4, 5 and 6 appear under those names in the note below.
    join.join->counts = std::array<std::int64_t, 3>{4, 5, 6};

    EXPECT_EQ(finish(), std::nullopt);  // no merge copy made
    const auto stored = account::session_load(lib.v.vault, lib.db);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh, "refresh-1");
    EXPECT_EQ(storage::settings_read(lib.db, lib.v.vault, sync::kSetAsideKey),
              R"([{"id":"x-1","name":"ada-old","at":1700000000000,"merged":false,"cards":4,"chats":5,"lorebooks":6}])");
    EXPECT_TRUE(join.join);  // the commit or the rollback empties it

    // The same library again replaces its note; others stay; a lone id or name writes none.
    storage::settings_write(lib.db, lib.v.vault, sync::kSetAsideKey,
                            R"([{"id":"x-1"},{"id":"x-2","name":"bob"},7,{"id":3}])");
    // The flag alone sets "merged" in the note, while the returned path also needs the file. With
    // the counts reset, the note gets zeros.
    join.join->merge = true;
    join.join->counts.reset();
    EXPECT_EQ(finish("x-1", "ada-2", 2000), std::nullopt);  // flagged, but the file is gone
    // The old x-1 note is dropped and the new one goes to the end. The entries 7 and {"id":3} are
    // not proper notes but are kept as they stand.
    const nlohmann::json want = nlohmann::json::parse(
        R"([{"id":"x-2","name":"bob"},7,{"id":3},
            {"id":"x-1","name":"ada-2","at":2000,"merged":true,"cards":0,"chats":0,"lorebooks":0}])");
    EXPECT_EQ(notes(), want);
    finish("x-9", std::nullopt);
    finish(std::nullopt, "nobody");
    EXPECT_EQ(notes(), want);

    // The merge flag is still set from above, so once the file exists its path comes back.
    put(copy.file, "archive");
    EXPECT_EQ(finish(), copy.file);
}

TEST_F(JoinLibrary, AStoredValueThatIsNotAListIsReplaced) {
    wait_for_this_library();
    // An object, two texts in a row, a cut-off list and a bare string. Each is treated as no list
    // at all, so the result holds just the new note and finishing does not fail.
    for (const char* bad : {R"({"id":"x-1"})", "[] []", "[", "\"text\""}) {
        SCOPED_TRACE(bad);
        storage::settings_write(lib.db, lib.v.vault, sync::kSetAsideKey, bad);
        finish("x-1", "ada", 1000);
        const auto got = notes();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0]["id"], "x-1");
    }
}

// With a group: the new library enters it under the grant's key and roster.
TEST(JoinLibraryGroup, FinishingInTheNewLibraryEntersTheGroup) {
    test::GroupDevices g{1};
    // Holds the same library key as the group's device but was never entered, so it starts with no
    // group key and no roster.
    test::MailDevice fresh{g.library, g.shared.path()};
    account::LobbyJoinState join;
    // The new device is listed with its real public key; an entry under another key would make the
    // membership check refuse it.
    const std::vector<sync::Member> roster{test::GroupDevices::member_of(g[0]), test::GroupDevices::member_of(fresh)};
    join.join = account::LobbyJoin{g.library, "device", "a-group", g.key, sync::members_json(roster).dump(), false};
    db::DataRoot root;
    root.set(fresh.dir.path());
    sync::VaultSyncLocks locks;
    test::TempFolder app;
    const sync::JoinFinishPlace place{fresh.vault, fresh.db, fresh.files, locks, root, [&] { return fresh.me; },
                                      [&](const std::string&) { return fresh.me; }};
    EXPECT_FALSE(test::GroupDevices::member(fresh));
    // No id and no name means no set-aside note, and the copy path does not exist, so there is
    // nothing to merge.
    EXPECT_EQ(sync::join_finish(place, join, {"Laptop", std::nullopt, std::nullopt, 0}, app / "none"),
              std::nullopt);
    EXPECT_TRUE(test::GroupDevices::member(fresh));
    EXPECT_EQ(test::GroupDevices::key_of(fresh), g.key);
    // Still two: a device the roster already lists is not added again.
    EXPECT_EQ(sync::roster_load(fresh.vault, fresh.db).size(), 2U);
}

}  // namespace
}  // namespace ovik
