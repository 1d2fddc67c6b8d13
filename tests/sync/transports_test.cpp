// Mailbox commands over the transports available now: the sentences of an empty list, the
// gate asked first, and the mailbox lock held across the body.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "sync/group/group_key.hpp"
#include "sync/ledger/sync_state.hpp"
#include "support/temp_folder.hpp"
#include "sync/transport/folder_setting.hpp"
#include "sync/mailboxes/transports.hpp"

using namespace ovik;
using ovik::test::CardLibrary;
using ovik::test::error_of;

TEST(Transports, AnEmptyListAnswersOneSentence) {
    const std::string unreachable = "The sync server could not be reached.";
    struct Case {
        // Being told to wait outranks a failure: the second case sets both, and the text is the
        // one about waiting.
        bool wait;
        std::string failure;  // empty: none
        std::string text;
    };
    const Case cases[] = {
        {false, "", "Choose a sync folder, or sign in to your Qel Vevu account, to sync this device."},
        {true, unreachable, "The sync server asked this device to wait. Try again in a minute."},
        {false, unreachable, unreachable},
    };
    for (const auto& c : cases) {
        sync::TransportNotes notes;
        notes.wait = c.wait;
        // An empty text in the table leaves the note unset, so the first case tests a missing
        // failure and not an empty one.
        if (!c.failure.empty()) notes.failure = c.failure;
        EXPECT_EQ(sync::transports_empty_text(notes), c.text);
    }
}

TEST(Transports, WithoutAFolderThatOpensNoBodyRuns) {
    CardLibrary lib;
    std::mutex lock;
    const sync::FolderOpen none = [](vault::Vault&, db::Db&) { return std::shared_ptr<sync::SyncTransport>(); };
    // The opener's own sentence must not reach the caller: a throwing opener counts as having no
    // folder, just like one that returns null or an empty `FolderOpen`.
    const sync::FolderOpen fails = [](vault::Vault&, db::Db&) -> std::shared_ptr<sync::SyncTransport> {
        throw Error("Choose a sync folder first.");
    };
    for (const auto& open : {sync::FolderOpen(), none, fails}) {
        bool ran = false;
        EXPECT_EQ(error_of([&] {
                      sync::with_transports(lock, lib.v.vault, lib.db, open, [&](const sync::TransportList&) { ran = true; });
                  }),
                  sync::kNoTransportText);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(lock.try_lock());  // given back after the failure
        // Gives back what the successful `try_lock` above took, or the next round would wait on a
        // lock its own thread holds.
        lock.unlock();
    }
}

TEST(Transports, TheGateIsAskedUnderTheLockBeforeAnyMailbox) {
    CardLibrary lib;
    // This stored setting is what makes the gate refuse here; the tests that leave it out get past
    // the gate.
    storage::settings_write(lib.db, lib.v.vault, "ovik_account", "{}");
    std::mutex lock;
    bool opened = false;
    const sync::FolderOpen open = [&](vault::Vault&, db::Db&) {
        opened = true;
        EXPECT_FALSE(lock.try_lock());
        return std::shared_ptr<sync::SyncTransport>();
    };
    EXPECT_EQ(error_of([&] { sync::with_transports(lock, lib.v.vault, lib.db, open, [](const sync::TransportList&) {}); }),
              sync::kGateOffText);
    // The opener sets this flag as its first act, so false proves the gate refused before a
    // mailbox was touched.
    EXPECT_FALSE(opened);
}

TEST(Transports, TheChosenSyncFolderIsTheFolderTransport) {
    CardLibrary lib;
    test::TempFolder shared;
    std::mutex lock;
    // The same call with no folder chosen yet, to show that the setting written below is what
    // makes the difference.
    EXPECT_EQ(error_of([&] {
                  sync::with_transports(lock, lib.v.vault, lib.db, sync::sync_folder_open(), [](const sync::TransportList&) {});
              }),
              sync::kNoTransportText);
    // The spaces around the path have to be dropped when the setting is used, or the folder would
    // not be found.
    sync::sync_folder_set(lib.v.vault, lib.db, " " + shared.path() + " ");
    // `with_transports` hands back what the body returns, so the names are copied out as strings
    // and no transport is kept beyond the call.
    const auto names = sync::with_transports(lock, lib.v.vault, lib.db, sync::sync_folder_open(), [](const sync::TransportList& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.name);
        EXPECT_NE(dynamic_cast<sync::FolderMailbox*>(sync::device_transport(list)), nullptr);
        return out;
    });
    EXPECT_EQ(names, std::vector<std::string>{"folder"});
}

TEST(Transports, AnotherFolderForgetsWhatWasPostedInTheOneBefore) {
    CardLibrary lib;
    test::TempFolder first, second;
    std::mutex lock;
    // The body is empty because the check for a changed folder is part of setting and opening it;
    // no command has to run for the old records to go.
    const auto open_in = [&](const std::string& folder) {
        sync::sync_folder_set(lib.v.vault, lib.db, folder);
        sync::with_transports(lock, lib.v.vault, lib.db, sync::sync_folder_open(), [](const sync::TransportList&) {});
    };
    const std::vector<std::string> posted = {"mynote:folder", "mynote_hash:folder", "gens:folder", "posting:folder",
                                             "myaddr:folder", "mypics:folder", "picsup:folder"};
    // These must survive a change of folder. The last one has "folder" in the middle of its key,
    // so a search for the word anywhere would delete too much, while the lost keys end in
    // ":folder".
    const std::vector<std::string> kept = {"mynote:relay", "gens:relay", "chg\tcard\tc1", "sent:folder\tvode\tv1"};
    const auto put = [&] {
        for (const auto& key : posted) sync::sync_state_set(lib.db, key, "x");
        for (const auto& key : kept) sync::sync_state_set(lib.db, key, "x");
    };
    const auto present = [&](const std::vector<std::string>& keys) {
        std::size_t n = 0;
        for (const auto& key : keys) n += sync::sync_state_fetch(lib.db, key).has_value();
        return n;
    };
    put();
    open_in(first.path());  // the first folder seen: what is there stays
    EXPECT_EQ(present(posted), posted.size());
    // The same path with spaces around it is not another folder, so nothing may be forgotten.
    open_in(" " + first.path() + " ");
    EXPECT_EQ(present(posted), posted.size());
    open_in(second.path());
    EXPECT_EQ(present(posted), 0u);
    EXPECT_EQ(present(kept), kept.size());
    // The second folder emptied the list, so it is filled again; otherwise the return to the first
    // folder would have nothing to forget and the last check would pass by itself.
    put();
    open_in(first.path());
    EXPECT_EQ(present(posted), 0u) << "back in the first folder, whose records may be gone";
}
