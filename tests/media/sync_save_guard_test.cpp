// The sync save guard hands its payload to the recorder the sync folder installs, after the
// command gave the Db lock back; without a recorder or a device record it records nothing.
#include "media/sync_save_guard.hpp"

#include <gtest/gtest.h>

#include "media/folder_tree.hpp"
#include "media/vault_library.hpp"
#include "support/error_of.hpp"

namespace ovik::media {
namespace {

// The fake recorder logs each call that reaches it, and the tests read the log back. Folder
// commands or a directly opened guard ask it for a device id and later hand it the form and item
// refs. The fixture shares ownership of the recorder with the tests, so they can change the device
// id or switch on failure while the hook is installed. The id has to be set before a save begins,
// since one that appears halfway through comes too late.
struct Recorder : SyncRecorder {
    std::optional<std::string> device;
    bool fail = false;
    int asked = 0;  // device_id() calls
    struct Call {
        SyncSaveForm form;
        std::vector<ItemRef> refs;
        bool could_lock;
        std::string device;
    };
    std::vector<Call> calls;

    std::optional<std::string> device_id() override {
        ++asked;
        return device;
    }
    void record(db::Db& db, const vault::Vault&, const std::string& device_id, SyncSaveForm form,
                const std::vector<ItemRef>& refs) override {
        // A lock that throws leaves the flag false, so the test fails on its own expectation and
        // not inside the hook.
        bool could_lock = false;
        try {
            auto conn = db.lock();  // the command's lock is released by now
            could_lock = true;
        } catch (const std::exception&) {
        }
        // The call is logged before the throw below, so a failing recorder still leaves a trace.
        calls.push_back({form, refs, could_lock, device_id});
        if (fail) throw Error("ledger is busy");
    }
};

struct Guard : ::testing::Test {
    test::VaultLibrary lib;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(Guard, NothingWithoutARecorderOrADeviceRecord) {
    EXPECT_EQ(this_device_id(lib.db), std::nullopt);
    folder_create(lib.v.vault, lib.db, "A", std::nullopt, std::nullopt);
    lib.db.set_save_hook(recorder);
    // The hook is installed now, but device is still empty, so this covers the second way to
    // record nothing.
    folder_create(lib.v.vault, lib.db, "B", std::nullopt, std::nullopt);
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(Guard, FormsAndItemsAfterTheLock) {
    recorder->device = "d1";
    lib.db.set_save_hook(recorder);
    EXPECT_EQ(this_device_id(lib.db), "d1");
    const std::string top = folder_create(lib.v.vault, lib.db, "Top", std::nullopt, std::nullopt).id;
    const std::string sub = folder_create(lib.v.vault, lib.db, "Sub", top, std::nullopt).id;
    folder_rename(lib.v.vault, lib.db, sub, "Renamed");
    // A refused command still closes its guard.
    EXPECT_EQ(test::error_of([&] { folder_rename(lib.v.vault, lib.db, sub, " "); }), "Folder name can't be empty.");
    folder_delete(lib.v.vault, lib.db, top);
    // Two creates, a rename, the refused rename and the delete make five, so index 3 is the
    // refused command and index 4 the delete.
    ASSERT_EQ(recorder->calls.size(), 5u);
    EXPECT_EQ(recorder->calls[0].form, SyncSaveForm::Kinds);
    // A create names only the kind, with an empty id, and not the new folder.
    EXPECT_EQ(recorder->calls[0].refs, (std::vector<ItemRef>{{"folder", ""}}));
    EXPECT_EQ(recorder->calls[2].form, SyncSaveForm::Items);
    EXPECT_EQ(recorder->calls[2].refs, (std::vector<ItemRef>{{"folder", sub}}));
    EXPECT_EQ(recorder->calls[4].form, SyncSaveForm::Delete);
    // Deleting a folder also lists its subfolder. The vectors compare in order, so the parent must
    // come first.
    EXPECT_EQ(recorder->calls[4].refs, (std::vector<ItemRef>{{"folder", top}, {"folder", sub}}));
    for (const auto& c : recorder->calls) EXPECT_TRUE(c.could_lock);
}

TEST_F(Guard, EachSaveAsksForTheDeviceIdOnceAndRecordsUnderIt) {
    recorder->device = "d1";
    lib.db.set_save_hook(recorder);
    {
        // The inner scope matters: the guard records when it is destroyed at the closing brace,
        // after the device id was swapped.
        auto guard = SyncSaveGuard::items(lib.db, lib.v.vault, {item_ref("folder", "f1")});
        recorder->device = "d2";  // the device file changed during the save
    }
    EXPECT_EQ(recorder->asked, 1);
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].device, "d1");

    // None at the start records nothing, even once a device id appears before the finish.
    recorder->device = std::nullopt;
    {
        auto guard = SyncSaveGuard::items(lib.db, lib.v.vault, {item_ref("folder", "f1")});
        recorder->device = "d3";
    }
    // The counter runs on from the first half: one question per guard makes two, while the calls
    // stay at one.
    EXPECT_EQ(recorder->asked, 2);
    EXPECT_EQ(recorder->calls.size(), 1u);
}

TEST_F(Guard, ARecorderFailureNeverChangesTheResult) {
    recorder->device = "d1";
    recorder->fail = true;
    lib.db.set_save_hook(recorder);
    // Capturing has to start before the command, because the message is written while its guard
    // closes.
    testing::internal::CaptureStderr();
    const Folder f = folder_create(lib.v.vault, lib.db, "A", std::nullopt, std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.name, "A");
    EXPECT_NE(err.find("[sync] could not record a save: ledger is busy\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace ovik::media
