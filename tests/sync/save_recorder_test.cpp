// Saves recorded in the ledger as they finish, on a real vault library: only with a device id
// for the library's folder and sync on, through the guards of the card, chat and settings
// saves, with the changed items handed to the observers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/save_recorder.hpp"

using namespace ovik;
using sync::ItemKey;

namespace {

struct RecorderLibrary : test::CardShelf {
    test::TempFolder app_data;
    sync::VaultSyncLocks locks;
    sync::DeviceFiles files;
    std::shared_ptr<sync::LedgerRecorder> recorder;
    std::vector<ItemKey> handed;

    RecorderLibrary() {
        recorder = std::make_shared<sync::LedgerRecorder>(locks, files, root,
                                                          [this] { return std::filesystem::path(app_data.path()); });
        recorder->add_observer([this](db::Db&, const std::vector<ItemKey>& changed) {
            handed.insert(handed.end(), changed.begin(), changed.end());
        });
        db.set_save_hook(recorder);
    }
    void write_device_file(const std::string& id) {
        std::ofstream(app_data / "sync-device.json")
            << nlohmann::json{{sync::device_slot(root.get()), {{"id", id}, {"seq", 0}}}}.dump(2);
    }
    void sync_on() { storage::settings_write(db, v.vault, "sync_epoch", std::string(64, 'a')); }
    std::optional<sync::LedgerRow> row(std::string_view kind, std::string_view id) { return sync::sync_items_read(db, kind, id); }
};

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(SaveRecorder, NothingWithoutADeviceIdOrWithSyncOff) {
    RecorderLibrary lib;
    lib.sync_on();
    lib.save(test::card("c1", "Alice"));
    EXPECT_EQ(lib.row("card", "c1"), std::nullopt);

    lib.write_device_file("short");  // not an id
    lib.save(test::card("c1", "Alice"));
    EXPECT_EQ(lib.row("card", "c1"), std::nullopt);

    RecorderLibrary off;
    off.write_device_file(kDevice);
    off.save(test::card("c1", "Alice"));
    EXPECT_EQ(off.row("card", "c1"), std::nullopt);  // no group key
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

    storage::settings_set(lib.v.vault, lib.db, "personas", R"([{"id":"p1"}])");
    EXPECT_EQ(lib.row("entry", "personas:p1")->entry.ver, 1);
    storage::settings_set(lib.v.vault, lib.db, "personas", "[]");
    EXPECT_TRUE(lib.row("entry", "personas:p1")->entry.deleted);
    storage::settings_set(lib.v.vault, lib.db, "ui_theme", R"({"a":1})");
    EXPECT_TRUE(lib.row("setting", "ui_theme"));
    EXPECT_EQ(lib.handed.size(), 4u);

    // A removing save records the deletion of what is gone, and nothing for what stays.
    lib.save(test::card("c2", "Bob"));
    {
        auto guard = media::SyncSaveGuard::deleted(lib.db, lib.v.vault,
                                                   {media::item_ref("card", "c1"), media::item_ref("card", "c2")});
        lib.exec("DELETE FROM cards WHERE id='c1'");
    }
    EXPECT_TRUE(lib.row("card", "c1")->entry.deleted);
    EXPECT_FALSE(lib.row("card", "c2")->entry.deleted);
    EXPECT_EQ(lib.handed.back(), (ItemKey{"card", "c1"}));

    // A nested save on the same thread is recorded without waiting for its outer one.
    {
        auto outer = media::SyncSaveGuard::items(lib.db, lib.v.vault, {media::item_ref("card", "c2")});
        lib.save(test::card("c3", "Cy"));
        EXPECT_TRUE(lib.row("card", "c3"));
    }
}

TEST(SaveRecorder, AnApplyWaitsForAnOpenSave) {
    RecorderLibrary lib;
    lib.write_device_file(kDevice);
    lib.sync_on();
    std::atomic<bool> applied{false};
    std::thread apply;
    {
        auto guard = media::SyncSaveGuard::items(lib.db, lib.v.vault, {media::item_ref("card", "c1")});
        apply = std::thread([&] {
            auto hold = lib.locks.of(lib.root.get()).exclusive();
            applied = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(applied);
    }
    apply.join();
    EXPECT_TRUE(applied);
}
