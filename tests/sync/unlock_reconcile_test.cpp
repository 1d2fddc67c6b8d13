// Catching up at unlock: the takeover identity carried over to the library folder, and the
// log lines of the whole catch-up.
#include <gtest/gtest.h>

#include <fstream>

#include "core/hex.hpp"
#include "db/data_root.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/temp_folder.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/takeover/identity_reconcile.hpp"
#include "sync/vaults/unlock_reconcile.hpp"

using namespace ovik;
using ovik::test::CardShelf;

namespace {

// A synced vault caught halfway through a takeover: the marker file in the library folder names Z,
// and a second path ending in " joining Z" stands for the folder the takeover was staged under.
// Device identities are kept per folder, so the tests can give either path its own and watch which
// one survives.
struct Takeover : CardShelf {
    test::TempFolder home;
    sync::SyncState state;
    sync::VaultSyncLocks locks;
    std::string library = v.dir.path();
    std::string staging = library + " joining Z";
    int wakes = 0;

    Takeover() {
        // The space and newline around Z are deliberate: the staging path holds a bare Z, so the
        // marker text has to be trimmed before it is used.
        std::ofstream(std::filesystem::path(library) / db::kRootMarkerName) << " Z\n";
        state.worker_wake.add([this] { ++wakes; });
    }
    // Loading leaves an identity in the folder's slot, while slot_id only looks. Tests therefore
    // load just the folders that should own an identity before the catch-up runs.
    sync::DeviceIdentity identity(const std::string& folder) { return sync::device_file_load(state.devices, home.path(), folder); }
    std::string public_of(const sync::DeviceIdentity& id) { return core::hex(sync::device_public_own(state.devices, id, v.vault)); }
    sync::Member member(const std::string& device, const std::string& public_key, bool removed = false) {
        return sync::Member{device, public_key, std::nullopt, "laptop", 1000, removed, std::nullopt};
    }
    std::optional<std::string> slot_id(const std::string& folder) { return sync::device_slot_id(state.devices, home.path(), folder); }
    bool reconcile() { return sync::identity_reconcile(v.vault, db, state.devices, home.path(), library); }
    // Runs the whole catch-up and hands back what it wrote to stderr, so an empty string means it
    // logged nothing.
    std::string run() {
        testing::internal::CaptureStderr();
        sync::sync_after_local_change({state, locks, v.vault, db, root, images, [this] { return home.path(); }});
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace

// A trailing slash on the library path must not end up inside the name. A blank marker and a
// missing one both give an empty path, meaning there is no staged identity to look for.
TEST(IdentityReconcile, TheStagingPathComesFromTheMarker) {
    Takeover t;
    EXPECT_EQ(sync::takeover_staging_path(t.library), t.staging);
    EXPECT_EQ(sync::takeover_staging_path(t.library + "/"), t.staging);
    std::ofstream(std::filesystem::path(t.library) / db::kRootMarkerName) << "  \n";
    EXPECT_EQ(sync::takeover_staging_path(t.library), "");
    std::filesystem::remove(std::filesystem::path(t.library) / db::kRootMarkerName);
    EXPECT_EQ(sync::takeover_staging_path(t.library), "");
}

// The staged identity moves only when the roster holds its device id with the same public key and
// not removed. Each other case must leave the staging slot filled and the library slot empty.
TEST(IdentityReconcile, CarriesOnlyTheIdentityTheRosterKnows) {
    enum class Roster { None, OtherKey, Removed, Known };
    for (const auto roster : {Roster::None, Roster::OtherKey, Roster::Removed, Roster::Known}) {
        Takeover t;
        const auto staged = t.identity(t.staging);
        const auto key = t.public_of(staged);
        // The device id matches but the key is 64 letters a, so a match on the id alone would
        // wrongly pass here.
        if (roster == Roster::OtherKey) sync::roster_upsert(t.v.vault, t.db, {t.member(staged.id, std::string(64, 'a'))});
        if (roster == Roster::Removed) sync::roster_upsert(t.v.vault, t.db, {t.member(staged.id, key, true)});
        if (roster == Roster::Known) sync::roster_upsert(t.v.vault, t.db, {t.member(staged.id, key)});
        const bool known = roster == Roster::Known;
        EXPECT_EQ(t.reconcile(), known);
        EXPECT_EQ(t.slot_id(t.library), known ? std::optional(staged.id) : std::nullopt);
        EXPECT_EQ(t.slot_id(t.staging).has_value(), !known);
        EXPECT_FALSE(t.reconcile());  // a second run finds nothing to carry
    }
}

// When the library already has an identity, the staged one takes its slot and the old roster row
// ends up removed. A live row also gets replaced_by set to the staged id; a row removed earlier
// keeps it empty.
TEST(IdentityReconcile, ThePreviousIdentityIsMarkedReplacedOnlyWhenLive) {
    for (const bool previous_removed : {false, true}) {
        Takeover t;
        const auto before = t.identity(t.library);
        const auto staged = t.identity(t.staging);
        const auto old = t.member(before.id, t.public_of(before), previous_removed);
        sync::roster_upsert(t.v.vault, t.db, {t.member(staged.id, t.public_of(staged)), old});
        EXPECT_TRUE(t.reconcile());
        EXPECT_EQ(t.slot_id(t.library), staged.id);
        for (const auto& m : sync::roster_load(t.v.vault, t.db)) {
            if (m.device != before.id) continue;
            EXPECT_TRUE(m.removed);
            EXPECT_EQ(m.replaced_by, previous_removed ? std::nullopt : std::optional(staged.id));
        }
    }
}

// No group key is saved here, unlike in the tests below, and that alone keeps the catch-up silent
// and the schedule asleep even though a card was saved.
TEST(UnlockReconcile, DoesNothingForAVaultThatDoesNotSync) {
    Takeover t;
    t.save(test::card("c1", "Mira"));
    EXPECT_EQ(t.run(), "");
    EXPECT_EQ(t.wakes, 0);
}

TEST(UnlockReconcile, LogsItsStepsAndWakesTheSchedule) {
    Takeover t;
    sync::sync_key_save(t.v.vault, t.db, core::Key{1});
    const auto staged = t.identity(t.staging);
    sync::roster_upsert(t.v.vault, t.db, {t.member(staged.id, t.public_of(staged))});
    t.save(test::card("c1", "Mira"));
    const auto first = t.run();
    EXPECT_NE(first.find("[sync] this device took back its identity from before the swap\n"), std::string::npos) << first;
    EXPECT_NE(first.find("[sync] unlock reconcile: "), std::string::npos) << first;
    EXPECT_NE(first.find(" item(s) changed\n"), std::string::npos) << first;
    EXPECT_EQ(t.wakes, 1);
    // Nothing left to change: no line, but the schedule is still woken.
    EXPECT_EQ(t.run(), "");
    EXPECT_EQ(t.wakes, 2);
}

// A default DataRoot has no open folder. The failure comes out as a log line instead of an
// exception, and the wake is not reached.
TEST(UnlockReconcile, WithoutAnOpenFolderItFailsAndWakesNothing) {
    Takeover t;
    sync::sync_key_save(t.v.vault, t.db, core::Key{1});
    db::DataRoot unset;
    testing::internal::CaptureStderr();
    sync::sync_after_local_change({t.state, t.locks, t.v.vault, t.db, unset, t.images, [&] { return t.home.path(); }});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sync] unlock reconcile failed: the vault is not open\n");
    EXPECT_EQ(t.wakes, 0);
}

TEST(UnlockReconcile, ReportsConflictsSettledByFolderPlacement) {
    Takeover t;
    sync::sync_key_save(t.v.vault, t.db, core::Key{1});
    // The two names differ only by a leading space and a capital letter, which is what makes them
    // count as the same folder.
    t.exec("INSERT INTO folders (id, parent_id, name, created_at, kind) VALUES ('f1', NULL, 'Heroes', 0, 'card'), "
           "('f2', NULL, ' heroes', 0, 'card')");
    t.save(test::card("c1", "Ann"), std::string("f2"));
    // This run takes in the new card, so the final run has no changed items to report and its
    // output can be compared as one exact line.
    t.run();
    const sync::ApplyCtx ctx{t.library, "me", t.db, t.v.vault, t.images, t.locks.of(t.library), &t.state.pics};
    // The other version is the card's own body with only the folder id switched from f2 to f1. It
    // goes into both the conflict and the trash, hence one of each in the expected line.
    auto elsewhere = sync::item_body_load(ctx, "card", "c1").value().body;
    elsewhere["org"]["folder_id"] = "f1";
    sync::conflicts_insert(t.db, {{"k1", "card", "c1", "edit", false, "d2", "w", "l", elsewhere, std::nullopt}});
    sync::trash_insert(t.db, "card", "c1", sync::kWhyNotKept, std::string("d2"), elsewhere);
    EXPECT_EQ(t.run(), "[sync] settled 1 conflict(s) that differed only by a same-named folder; 1 copy(ies) out of the trash\n");
}
