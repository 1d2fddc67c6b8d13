// Settling sync conflicts on a real vault library: keeping either version or both, what goes to
// the sync trash, the resolution item recorded for the other devices, and the refusals.
#include <gtest/gtest.h>

#include "storage/cards_save.hpp"
#include "support/error_of.hpp"
#include "sync/apply/conflicts.hpp"
#include "sync_device_fixture.hpp"

using namespace ovik;
using nlohmann::json;
using ovik::test::SyncDevice;
using ovik::test::error_of;

namespace conflict_settle_test {

// Saving the same id again replaces the card, which is how the tests make an edit. The nullopt is
// the folder, so the card is filed nowhere.
void put_card(SyncDevice& d, const std::string& id, const std::string& name) {
    const json doc = {{"id", id}, {"spec_version", "1.0"}, {"data", {{"name", name}}}};
    storage::card_save_at(d.root, d.images, d.v.vault, d.db, doc.dump(), true, std::nullopt, core::system_clock());
}

// A missing card gives a marker text, so a failed comparison shows it plainly and an empty
// optional is not read.
std::string card_name(SyncDevice& d, const std::string& id) {
    auto b = d.body("card", id);
    return b ? (*b)["data"]["name"].get<std::string>() : std::string("<gone>");
}

// Device `b` (the second by device order) ends with an open edit conflict over c1 whose stored
// version is its own "Cid" (mine), the library showing a's "Bea".
struct Settle : ::testing::Test {
    SyncDevice a{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    SyncDevice b{"d2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    library::BackupJob job;
    std::string id;
    // The order makes the conflict. b first takes "Ann" from a, so both edits start from one
    // common version. Both devices then scan their own edit, and b has "Cid" on record before a's
    // "Bea" arrives in the last batch.
    void SetUp() override {
        put_card(a, "c1", "Ann");
        a.scan();
        b.apply(a.batch());
        put_card(a, "c1", "Bea");
        put_card(b, "c1", "Cid");
        a.scan();
        b.scan();
        b.apply(a.batch());
        const auto open = sync::conflict_rows_read(b.db, std::nullopt);
        // Fatal, since the lines below read open[0]; when SetUp fails this way the test body is
        // not run.
        ASSERT_EQ(open.size(), 1u);
        ASSERT_TRUE(open[0].mine);
        id = open[0].id;
    }
    // Without an id in `which` the call settles what is open, here the single conflict. `names`
    // gives the device names used in the names of copies; when it is empty the default applies.
    std::int64_t resolve(const std::optional<std::string>& which, const std::string& choice,
                         const sync::DeviceNames& names = {}) {
        sync::Changed changed;
        return sync::sync_conflicts_resolve(b.ctx, job, names, which, choice, changed);
    }
    std::int64_t trashed(const std::string& why) {
        return b.count("SELECT COUNT(*) FROM sync_trash WHERE why='" + why + "'");
    }
};

}  // namespace conflict_settle_test

using conflict_settle_test::Settle;
using conflict_settle_test::card_name;

// The stored version is b's own, so "mine" has to write "Cid" back into the library. It is "Bea",
// pushed out of the library, that goes to the trash, and nothing is filed as not kept.
TEST_F(Settle, MineOnMyStoredVersionPutsItBack) {
    EXPECT_EQ(card_name(b, "c1"), "Bea");
    EXPECT_EQ(resolve(id, "mine"), 0);
    EXPECT_EQ(card_name(b, "c1"), "Cid");
    EXPECT_EQ(trashed("replaced by the other version of a sync conflict"), 1);
    EXPECT_EQ(trashed("not kept in a sync conflict"), 0);
    // The settled row stays with its time and choice, but its stored body is cleared.
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_conflicts WHERE resolved_at IS NOT NULL AND choice='mine' AND body IS NULL"), 1);
    // The resolution item has the conflict's own id, which is how another device can match it.
    ASSERT_TRUE(b.row("resolution", id));
    // The settlement travels: a applies it and settles nothing of its own, leaving a placeholder.
    a.apply(b.batch());
    EXPECT_EQ(card_name(a, "c1"), "Cid");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_conflicts WHERE id='" + id + "' AND resolved_at IS NOT NULL"), 1);
}

// The library already shows a's version, so it is left alone and the stored "Cid" goes to the
// trash. The trash row names b, the device that version came from, and not a.
TEST_F(Settle, TheirsKeepsTheLibraryAndTrashesTheStoredVersion) {
    EXPECT_EQ(resolve(id, "theirs"), 0);
    EXPECT_EQ(card_name(b, "c1"), "Bea");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE why='not kept in a sync conflict' AND device='" + a.id + "'"), 0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_trash WHERE why='not kept in a sync conflict' AND device='" + b.id + "'"), 1);
    // The settled row is still there, so a second try is told apart from an id that was not listed
    // at all.
    EXPECT_EQ(error_of([&] { resolve(id, "theirs"); }), "That conflict is settled already.");
}

// No id is passed, so the one open conflict is meant. The copy takes the card's id, a tilde and
// the first 8 characters of the conflict id, and its name gets the device's name added. "Bea"
// keeps the old id, and the copy has a ledger row of its own.
TEST_F(Settle, BothMakesANamedCopy) {
    EXPECT_EQ(resolve(std::nullopt, "both", {{b.id, "Laptop"}}), 0);
    const std::string copy = "c1~" + id.substr(0, 8);
    EXPECT_EQ(card_name(b, copy), "Cid (from Laptop)");
    EXPECT_EQ(card_name(b, "c1"), "Bea");
    ASSERT_TRUE(b.row("card", copy));
}

TEST_F(Settle, RefusalsChangeNothing) {
    // Choices match exactly, so "Mine" with a capital is refused like an empty or unknown word.
    // The conflict id is valid here, which leaves the choice as the one reason to refuse.
    for (const std::string bad : {"Mine", "", "all"}) EXPECT_EQ(error_of([&] { resolve(id, bad); }), "Those two can't both be kept.");
    EXPECT_EQ(error_of([&] { resolve(std::string("nope"), "mine"); }), "That conflict is not listed.");
    // The claim is held in a variable until the test ends, so the job is still taken when
    // `resolve` asks for it.
    auto claim = job.take();
    EXPECT_EQ(error_of([&] { resolve(id, "mine"); }), "A backup or restore is already running.");
    EXPECT_EQ(sync::conflict_rows_read(b.db, std::nullopt).size(), 1u);
}

// These rules need no device or database. A deletion leaves no second version to keep, and for
// entries the part before the colon decides: personas may be copied, ui_theme_presets may not.
TEST(SettleRules, BothPossibleAndCopies) {
    EXPECT_FALSE(sync::both_possible("card", "c1", "deleted"));
    EXPECT_TRUE(sync::both_possible("story", "s1", "fork"));
    EXPECT_TRUE(sync::both_possible("entry", "personas:p1", "edit"));
    EXPECT_FALSE(sync::both_possible("entry", "ui_theme_presets:x", "edit"));
    EXPECT_FALSE(sync::both_possible("lorebook", "l1", "edit"));
    sync::ConflictRow row;
    row.id = "0123456789abcdef0123456789abcdef";
    row.kind = "vode";
    row.item = "c1";
    row.body = {{"id", "c1"}, {"title", "T"}};
    // The length of the id suffix depends on the kind: a vode takes 12 characters of the conflict
    // id, an entry 8.
    EXPECT_EQ(sync::both_copy_make(row, "Laptop").first, "c1~0123456789ab");
    EXPECT_EQ(sync::both_copy_make(row, "Laptop").second["title"], "T (from Laptop)");
    row.kind = "entry";
    row.item = "personas:p1";
    row.body = {{"id", "p1"}};
    // The suffix follows the whole item, so the store prefix stays in front: personas:p1 becomes
    // personas:p1~01234567.
    EXPECT_EQ(sync::both_copy_make(row, "x").first, "personas:p1~01234567");
}

// Two devices that each made a folder "Heroes" and filed the card there: the conflict is
// settled at unlock keeping the library's version, and trash copies that differ only so go.
TEST(SettleAtUnlock, PlacementOnlyConflictsAndCopiesAreTidied) {
    SyncDevice d{"d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    // The two names differ only in a leading space and in case, and count as the same folder name
    // when placements are compared.
    d.exec("INSERT INTO folders (id, parent_id, name, created_at, kind) VALUES ('f1', NULL, 'Heroes', 0, 'card'), "
           "('f2', NULL, ' heroes', 0, 'card')");
    const json doc = {{"id", "c1"}, {"spec_version", "1.0"}, {"data", {{"name", "Ann"}}}};
    storage::card_save_at(d.root, d.images, d.v.vault, d.db, doc.dump(), true, std::string("f2"), core::system_clock());
    d.scan();
    // Taken from the scanned body, so it differs from the library's version in nothing but the
    // folder id. The scan above has to come first, or there is no body to copy.
    json elsewhere = *d.body("card", "c1");
    elsewhere["org"]["folder_id"] = "f1";
    // Differs in folder and in name, so it holds a real edit that must not be tidied away.
    json renamed = elsewhere;
    renamed["data"]["name"] = "Bea";
    sync::conflicts_insert(d.db, {{"k1", "card", "c1", "edit", false, "d2", "w", "l", elsewhere, std::nullopt},
                                  {"k2", "card", "c1", "edit", false, "d2", "w", "l2", renamed, std::nullopt}});
    // One trash row should go and two should stay: the renamed copy because its content differs,
    // and the last one because it was trashed for another reason, even though its body differs
    // only in placement.
    sync::trash_insert(d.db, "card", "c1", sync::kWhyNotKept, std::string("d2"), elsewhere);
    sync::trash_insert(d.db, "card", "c1", sync::kWhyNotKept, std::string("d2"), renamed);
    sync::trash_insert(d.db, "card", "c1", sync::kWhyPeerDeleted, std::string("d2"), elsewhere);

    // One conflict, k1, is settled and one trash copy is removed.
    EXPECT_EQ(sync::conflicts_tidy_at_unlock(d.ctx), (std::pair<std::size_t, std::size_t>{1, 1}));
    // Settled like a choice of "mine": the row stays and its body is cleared.
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM sync_conflicts WHERE id='k1' AND choice='mine' AND body IS NULL"), 1);
    EXPECT_EQ(sync::conflict_rows_read(d.db, std::nullopt).size(), 1u);  // k2 differs in more
    EXPECT_TRUE(d.row("resolution", "k1"));
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM sync_trash"), 2);
}
