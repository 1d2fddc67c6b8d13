// Saves recorded in the ledger as they finish, on a real vault library: only with a device id
// for the library's folder and sync on, through the guard of every kind of save, with the
// changed items handed to the observers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "library/card_delete.hpp"
#include "library/vode_delete.hpp"
#include "media/folder_items.hpp"
#include "media/folder_tree.hpp"
#include "storage/card_art.hpp"
#include "storage/card_folders.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/card_tags.hpp"
#include "storage/lore/lore_store.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_save.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/save_recorder.hpp"

using namespace ovik;
using sync::ItemKey;

namespace {

// Runs saves against a temporary library whose database has a ledger recorder as its save hook,
// then reads back the ledger rows and the items handed to an observer. A save goes through its
// guard to the hook, which writes the row and calls the observer, and that appends to one list
// that grows over the library's whole life. Nothing is recorded until both a device file and a
// group key are in place, so most tests set these up before their first save. The last test uses
// the same lock set as the recorder to hold back another thread.
struct RecorderLibrary : test::CardShelf {
    test::TempFolder app_data;
    sync::VaultSyncLocks locks;
    sync::DeviceFiles files;
    std::shared_ptr<sync::LedgerRecorder> recorder;
    std::vector<ItemKey> handed;

    RecorderLibrary() {
        // The lambdas here and below capture this, so the object has to stay where it was built
        // for as long as the hook can run.
        recorder = std::make_shared<sync::LedgerRecorder>(locks, files, root,
                                                          [this] { return std::filesystem::path(app_data.path()); });
        recorder->add_observer([this](db::Db&, const std::vector<ItemKey>& changed) {
            handed.insert(handed.end(), changed.begin(), changed.end());
        });
        // Set last, once the recorder has its observer, so that no save can be recorded without
        // also being handed over.
        db.set_save_hook(recorder);
    }
    // Replaces the whole file with a single slot for this library's folder. The temporary stream
    // closes at the end of the statement, so the file is complete on disk before the next save.
    void write_device_file(const std::string& id) {
        std::ofstream(app_data / "sync-device.json")
            << nlohmann::json{{sync::device_slot(root.get()), {{"id", id}, {"seq", 0}}}}.dump(2);
    }
    // This write adds nothing to the handed list itself. The exact lists and counts checked
    // further down rely on that.
    void sync_on() { storage::settings_write(db, v.vault, "sync_epoch", std::string(64, 'a')); }
    std::optional<sync::LedgerRow> row(std::string_view kind, std::string_view id) { return sync::sync_items_read(db, kind, id); }
};

// 32 lowercase hex digits, a form the recorder accepts as an id, unlike the five letters "short"
// used below.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(SaveRecorder, NothingWithoutADeviceIdOrWithSyncOff) {
    RecorderLibrary lib;
    lib.sync_on();
    lib.save(test::card("c1", "Alice"));
    EXPECT_EQ(lib.row("card", "c1"), std::nullopt);

    // The group key is already set, so the form of the id is all that can keep this save out of
    // the ledger.
    lib.write_device_file("short");  // not an id
    lib.save(test::card("c1", "Alice"));
    EXPECT_EQ(lib.row("card", "c1"), std::nullopt);

    // A second library, because the first already holds a group key and this part needs a valid id
    // without one.
    RecorderLibrary off;
    off.write_device_file(kDevice);
    off.save(test::card("c1", "Alice"));
    EXPECT_EQ(off.row("card", "c1"), std::nullopt);  // no group key
    // With id and key both present, only the setting written next can still stop the recording.
    storage::settings_write(off.db, off.v.vault, "sync_epoch", std::string(64, 'a'));
    storage::settings_write(off.db, off.v.vault, "ovik_account", "{}");  // the gate is shut
    off.save(test::card("c1", "Alice"));
    EXPECT_EQ(off.row("card", "c1"), std::nullopt);
    EXPECT_TRUE(off.handed.empty());
}

TEST(SaveRecorder, SavesAreRecordedAsTheyFinish) {
    RecorderLibrary lib;
    lib.write_device_file(kDevice);
    lib.sync_on();
    lib.save(test::card("c1", "Alice"));
    const auto c1 = lib.row("card", "c1");
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->entry.device, kDevice);
    EXPECT_EQ(c1->entry.ver, 1);
    EXPECT_EQ(lib.handed, (std::vector<ItemKey>{{"card", "c1"}}));

    // The list is recorded per element and not as one setting: the element with id p1 becomes the
    // entry "personas:p1".
    storage::settings_set(lib.v.vault, lib.db, "personas", R"([{"id":"p1"}])");
    EXPECT_EQ(lib.row("entry", "personas:p1")->entry.ver, 1);
    // Saving the list without p1 counts as deleting p1; its row stays and is marked deleted.
    storage::settings_set(lib.v.vault, lib.db, "personas", "[]");
    EXPECT_TRUE(lib.row("entry", "personas:p1")->entry.deleted);
    storage::settings_set(lib.v.vault, lib.db, "ui_theme", R"({"a":1})");
    EXPECT_TRUE(lib.row("setting", "ui_theme"));
    // The list is never cleared here: c1, p1 saved, p1 deleted and ui_theme make four.
    EXPECT_EQ(lib.handed.size(), 4u);

    // A removing save records the deletion of what is gone, and nothing for what stays.
    lib.save(test::card("c2", "Bob"));
    {
        // Both cards are named as possibly gone. What the library still holds when the guard ends
        // decides, so c1 is marked deleted and c2 is not. The rows can only be checked after the
        // block, since the guard records as it closes.
        auto guard = media::SyncSaveGuard::deleted(lib.db, lib.v.vault,
                                                   {media::item_ref("card", "c1"), media::item_ref("card", "c2")});
        // Plain SQL has no guard of its own, which leaves the one above as the only thing that
        // reports this deletion.
        lib.exec("DELETE FROM cards WHERE id='c1'");
    }
    EXPECT_TRUE(lib.row("card", "c1")->entry.deleted);
    EXPECT_FALSE(lib.row("card", "c2")->entry.deleted);
    EXPECT_EQ(lib.handed.back(), (ItemKey{"card", "c1"}));

    // A nested save on the same thread is recorded without waiting for its outer one.
    {
        // The row of c3 is looked up while this guard is still open; after the block the check
        // would no longer show that the inner save was recorded by itself.
        auto outer = media::SyncSaveGuard::items(lib.db, lib.v.vault, {media::item_ref("card", "c2")});
        lib.save(test::card("c3", "Cy"));
        EXPECT_TRUE(lib.row("card", "c3"));
    }
}

// Sync hears of saves through the guards alone: each command that writes a syncable item must
// reach the ledger, or the change never leaves this device.
TEST(SaveRecorder, EveryKindOfSaveReachesTheLedger) {
    const std::string chat = R"({"id":"v1","card_id":"c1","title":"Hi","messages":[]})";
    using Save = std::function<void(RecorderLibrary&)>;
    // The later lambdas hold this one and the chat text by reference, so both must outlive the
    // loop over the cases.
    const Save with_card = [](RecorderLibrary& l) { l.save(test::card("c1", "Ann")); };
    const Save with_chat = [&](RecorderLibrary& l) {
        with_card(l);
        storage::vode_save(l.root, l.v.vault, l.db, chat);
    };
    // A folder with a known id (a created one is named at random).
    const Save with_folder = [](RecorderLibrary& l) {
        // Inserted past the guards, so the folder starts without a ledger row and the rename in
        // the "folder" case is its version 1.
        l.exec("INSERT INTO folders (id, parent_id, name, sort_order, created_at, kind) VALUES "
               "('f1', NULL, 'Shelf', 0, 0, 'lorebook')");
    };
    // The before step only prepares and may be empty; the save step is the one being measured. The
    // item is the ledger key that must move, which need not be the kind that was touched: a card's
    // picture is recorded as "art" under the card's id.
    const struct Case {
        const char* name;
        Save before;
        Save save;
        ItemKey item;
        bool deleted;
    } cases[] = {
        {"card", {}, with_card, {"card", "c1"}, false},
        {"card's tags", with_card,
         [](RecorderLibrary& l) { storage::cards_add_tags(l.v.vault, l.db, {"c1"}, {"new"}); }, {"card", "c1"}, false},
        {"card's favourite", with_card,
         [](RecorderLibrary& l) { storage::card_set_favorite(l.v.vault, l.db, "c1", true); }, {"card", "c1"}, false},
        {"card's art", with_card,
         [](RecorderLibrary& l) {
             storage::card_image_set(l.images, l.v.vault, l.db, "c1", "data:image/png;base64,aGk=", true, true);
         },
         {"art", "c1"}, false},
        {"card's art removed",
         [&](RecorderLibrary& l) {
             with_card(l);
             storage::card_image_set(l.images, l.v.vault, l.db, "c1", "data:image/png;base64,aGk=", true, true);
         },
         [](RecorderLibrary& l) { storage::card_image_clear(l.images, l.v.vault, l.db, "c1"); }, {"art", "c1"}, true},
        {"chat", with_card, [&](RecorderLibrary& l) { storage::vode_save(l.root, l.v.vault, l.db, chat); },
         {"vode", "v1"}, false},
        {"chat delta", with_chat,
         [&](RecorderLibrary& l) {
             // The hash is taken from the very text with_chat stored, so the delta refers to the
             // chat as it was last saved. Editing the text changes both together.
             storage::vode_save_delta(l.root, l.v.vault, l.db, "v1", storage::vode_hash(chat),
                                      R"({"id":"v1","card_id":"c1","title":"Hi"})", 0, 0, {R"({"role":"user"})"}, 1);
         },
         {"vode", "v1"}, false},
        {"worldbook", {},
         [](RecorderLibrary& l) { storage::worldbook_save(l.root, l.v.vault, l.db, R"({"id":"w1","entries":[]})"); },
         {"lorebook", "w1"}, false},
        {"story", {},
         [](RecorderLibrary& l) { storage::story_save(l.root, l.v.vault, l.db, R"({"id":"s1","pages":[{}]})"); },
         {"story", "s1"}, false},
        {"forge session", {},
         [](RecorderLibrary& l) {
             storage::forge_session_save(l.root, l.v.vault, l.db, R"({"id":"f1","messages":[]})", "Forge");
         },
         {"forge", "f1"}, false},
        {"setting", {}, [](RecorderLibrary& l) { storage::settings_set(l.v.vault, l.db, "ui_theme", R"({"a":1})"); },
         {"setting", "ui_theme"}, false},
        {"folder", with_folder, [](RecorderLibrary& l) { media::folder_rename(l.v.vault, l.db, "f1", "Top shelf"); },
         {"folder", "f1"}, false},
        {"filing", with_folder,
         [](RecorderLibrary& l) { media::folder_items_set(l.v.vault, l.db, "lorebook", {"w1"}, "f1"); },
         {"folder_item", "lorebook:w1"}, false},
        {"folder deleted",
         [&](RecorderLibrary& l) {
             with_folder(l);
             // Gives the folder a ledger row at version 1, so that the deletion has to bring it to
             // version 2.
             media::folder_rename(l.v.vault, l.db, "f1", "Top shelf");
         },
         [](RecorderLibrary& l) { media::folder_delete(l.v.vault, l.db, "f1"); }, {"folder", "f1"}, true},
        {"card deleted", with_card,
         [](RecorderLibrary& l) { library::card_delete(l.images, l.v.vault, l.db, "c1", false); }, {"card", "c1"}, true},
        {"chat deleted", with_chat, [](RecorderLibrary& l) { library::vode_delete(l.images, l.v.vault, l.db, "v1"); },
         {"vode", "v1"}, true},
        {"worldbook deleted",
         [](RecorderLibrary& l) { storage::worldbook_save(l.root, l.v.vault, l.db, R"({"id":"w1","entries":[]})"); },
         [](RecorderLibrary& l) { storage::worldbook_delete(l.v.vault, l.db, "w1"); }, {"lorebook", "w1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderLibrary lib;
        lib.write_device_file(kDevice);
        lib.sync_on();
        // Calling an empty std::function throws, and several cases have no preparation.
        if (c.before) c.before(lib);
        const auto before = lib.row(c.item.first, c.item.second);
        // Drops what the preparation handed over; otherwise "card's tags" would pass on the c1 of
        // its first save.
        lib.handed.clear();
        c.save(lib);
        const auto row = lib.row(c.item.first, c.item.second);
        // The row is dereferenced next, so a missing one has to stop the test here.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->entry.deleted, c.deleted);
        // Exactly one version per save: "card" has no earlier row and gets 1, while "card's tags"
        // goes from 1 to 2.
        EXPECT_EQ(row->entry.ver, before ? before->entry.ver + 1 : 1);
        // A search and not a comparison of the whole list, since one save may hand over other
        // items as well.
        EXPECT_NE(std::find(lib.handed.begin(), lib.handed.end(), c.item), lib.handed.end());
    }
}

TEST(SaveRecorder, AnApplyWaitsForAnOpenSave) {
    RecorderLibrary lib;
    lib.write_device_file(kDevice);
    lib.sync_on();
    std::atomic<bool> applied{false};
    // Declared outside the block because the join must come after the guard is gone; joining
    // inside would wait for a thread that itself waits for the guard.
    std::thread apply;
    {
        auto guard = media::SyncSaveGuard::items(lib.db, lib.v.vault, {media::item_ref("card", "c1")});
        apply = std::thread([&] {
            // Has to be the lock of the same lock set and folder the recorder was built with, or
            // the two would not meet.
            auto hold = lib.locks.of(lib.root.get()).exclusive();
            applied = true;
        });
        // Gives the thread time to reach the lock. A slow start cannot fail the check, as the flag
        // stays false for as long as the guard is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Must not return early: leaving the test with the thread unjoined would end the program.
        EXPECT_FALSE(applied);
    }
    apply.join();
    EXPECT_TRUE(applied);
}
