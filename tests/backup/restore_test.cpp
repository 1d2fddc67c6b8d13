// The full restore on a real vault: an export put back into a changed library, hostile
// archives, crashes at every commit step, a failing commit, cancel, legacy files and sync.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "backup/archive_memory.hpp"
#include "backup/legacy_convert.hpp"
#include "backup/restore_support.hpp"
#include "backup/staging.hpp"
#include "core/atomic_write.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "library/restore_journal.hpp"
#include "media/image_store.hpp"
#include "support/error_of.hpp"
#include "support/peak_rss.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;
using test::RestoreAccount;

// A card "c1" in folder "Work" with its picture and a chat, exported; then the library moves
// on: c1 renamed with a new picture, the chat deleted, a card c2 added.
struct Changed : RestoreAccount {
    // Path of the export taken while c1 was still Mira, so a restore of it has something to undo.
    std::string archive;
    // The order carries the test: build the first state, export it, then change the library. The
    // export has to come before the changes, or the archive would already hold "Changed".
    Changed() {
        {
            // The lock lives only in this block, so it is released before the export runs on the
            // same database.
            auto conn = db.lock();
            conn->exec("INSERT INTO folders (id, name, created_at, kind) VALUES ('f1', 'Work', 1, 'card')");
            put_card(*conn, "Mira", "picture of c1");
            conn->exec("UPDATE cards SET folder_id='f1' WHERE id='c1'");
            // The two message times are 1500 and 2999. Cut down to whole seconds they give 1 and
            // 2, the pair the restored chat row is later expected to show as "1-2".
            test::add_chat(*conn, v.vault, main(), "v1", "c1", {{"messages", {{{"ts", 1500}}, {{"ts", 2999}}}}});
        }
        archive = backup_export(states(), to_dir()).path;
        // Drops the events of the export, so a test that reads the sink afterwards sees those of
        // the restore alone.
        sink.events.clear();
        auto conn = db.lock();
        // put_card does a plain INSERT with the fixed id c1, so the earlier row goes first. The
        // new row names no folder, which means c1 is out of f1 until a restore puts it back.
        conn->exec("DELETE FROM cards WHERE id='c1'");
        put_card(*conn, "Changed", "old picture");
        conn->exec("DELETE FROM chats WHERE id='v1'");
        // The chat's row and its file are both removed, so finding either one later proves that
        // the restore wrote it.
        fs::remove(main() + "/blobs/vode_v1.blob");
        // c2 is created after the export and is in no archive, which lets a test see that a
        // restore leaves unrelated cards alone.
        test::add_card(*conn, v.vault, main(), "c2", "Other");
    }
    // Writes the card in its three places: the sealed document, the picture as plain bytes, and
    // the row. Both calls use the same two paths, so the second replaces the files of the first.
    // The caller holds the connection and must have no c1 row left.
    void put_card(db::Connection& conn, const std::string& name, const std::string& picture) {
        const std::string blob = main() + "/blobs/c1.blob";
        fs::create_directories(main() + "/blobs");
        test::write_sealed(v.vault, blob, {{"id", "c1"}, {"spec", "ovik_card"}, {"data", {{"name", name}}}});
        test::put_bytes(main() + "/images/c1.img", picture);
        conn.prepare("INSERT INTO cards (id, name, blob_path, image, created_at, updated_at) VALUES ('c1', ?1, ?2, "
                     "'image/png', 1, 2)")
            .bind_all(name, blob)
            .run();
    }
    // The row, its document and its picture, which must always agree.
    std::tuple<std::string, std::string, std::string> c1() {
        // The path is taken from the row rather than built here, so the document compared is the
        // one the library really points to, even if a restore saved it under another file name.
        const std::string blob = text("SELECT blob_path FROM cards WHERE id='c1'");
        std::string picture = test::file_bytes(main() + "/images/c1.img");
        // The picture may be plain, as put_card leaves it, or sealed, as a restore writes it.
        // Opening plain bytes throws, and since the assignment comes after the open, `picture`
        // then still holds the raw bytes for the comparison.
        try {
            const auto plain = vault::open_with_vault_key(v.vault, core::as_bytes(picture));
            picture.assign(plain.begin(), plain.end());
        } catch (const std::exception&) {
        }
        return {text("SELECT name FROM cards WHERE id='c1'"), blob_doc_name(blob), picture};
    }
    // A child runs `write`, killed at the commit's step `at` (empty: it runs to its end); the next
    // unlock must find the old library or the new one (`lands`), whole.
    void expect_whole_after_kill(const std::function<void(const CommitHook&)>& write, const std::string& at, bool lands) {
        // SIGKILL cannot be caught, so no destructor or handler in the child tidies up; the disk
        // stays exactly as that step left it. An empty `at` matches no named step and the child
        // runs through.
        const CommitHook kill_at = [at](std::string_view s) {
            if (s == at) ::kill(::getpid(), SIGKILL);
        };
        // The child gets a copy of the fixture's memory but works on the same vault files, so what
        // it did is visible to the parent only through the disk.
        const pid_t pid = ::fork();
        // A failed ASSERT returns from this helper alone; the calling test goes on with its own
        // checks.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                // An exception is turned into exit code 3, and _exit ends the child without
                // running the fixture's destructors or the rest of the test program in a second
                // process.
                write(kill_at);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The way the child ended is checked first. A step name that the commit never reports
        // would let the child finish with 0, and the branch for a named step then fails instead of
        // passing without a kill.
        if (at.empty()) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        // Until this call the vault is as the dead child left it, so the checks on the library
        // have to come after it.
        init();  // the next unlock
        // The same name is expected from the row and from the sealed document. A mix such as row
        // "Mira" with document "Changed" would be a half-applied restore.
        const std::string name = lands ? "Mira" : "Changed";
        EXPECT_EQ(c1(), std::make_tuple(name, name, std::string(lands ? "picture of c1" : "old picture")));
        EXPECT_EQ(text("SELECT COUNT(*) FROM chats WHERE id='v1'"), lands ? "1" : "0");
        // The chat's file must agree with its row: present if the commit landed, absent if it did
        // not.
        EXPECT_EQ(test::exists(main() + "/blobs/vode_v1.blob"), lands);
        EXPECT_FALSE(test::exists(main() + "/" + kStagingName));
    }
};

TEST(BackupRestore, PutsAnExportBackIntoAChangedLibrary) {
    Changed a;
    const BackupRestoreResult r = a.restore(a.archive);
    // The archive holds c1 only, so the count is 1 although the library also has c2.
    EXPECT_EQ(r.cards, 1u);
    EXPECT_EQ(r.chats, 1u);
    EXPECT_EQ(r.folders, 1u);
    EXPECT_EQ(r.skipped, std::vector<std::string>{});
    EXPECT_EQ(r.settings, (nlohmann::json{{"theme", "dark"}}));
    EXPECT_EQ(a.c1(), std::make_tuple(std::string("Mira"), std::string("Mira"), std::string("picture of c1")));
    EXPECT_EQ(a.text("SELECT COUNT(*) FROM folders"), "1");  // matched by parent and name
    // The changed c1 row had no folder, so f1 here shows that the folder in the archive was
    // matched to the existing one and the link set again.
    EXPECT_EQ(a.text("SELECT folder_id FROM cards WHERE id='c1'"), "f1");
    EXPECT_EQ(a.text("SELECT COUNT(*) FROM cards WHERE id='c2'"), "1");  // a restore deletes nothing
    EXPECT_EQ(a.text("SELECT created_at || '-' || updated_at FROM chats WHERE id='v1'"), "1-2");
    EXPECT_TRUE(test::exists(a.text("SELECT blob_path FROM chats WHERE id='v1'")));
    // The current version went into the history before it was replaced.
    EXPECT_EQ(a.text("SELECT COUNT(*) FROM card_snapshots WHERE card_id='c1'"), "1");
    // An empty journal, no staging folder and no marker mean that the commit left nothing for the
    // next unlock to finish or undo.
    EXPECT_EQ(a.text("SELECT COUNT(*) FROM restore_commits"), "0");
    EXPECT_FALSE(test::exists(a.main() + "/" + kStagingName));
    EXPECT_FALSE(test::exists(a.main() + "/" + kMarkerName));
    // Only neighbouring repeats are folded: cards, cards, chats becomes cards, chats. A stage that
    // came back later would be listed twice and fail the comparison, so this checks the order as
    // well as the set.
    std::vector<std::string> stages;
    for (const auto& [event, payload] : a.sink.events)
        if (event == "backup-progress" && (stages.empty() || stages.back() != payload["stage"].get<std::string>()))
            stages.push_back(payload["stage"]);
    EXPECT_EQ(stages, (std::vector<std::string>{"cards", "snapshots", "chats", "forge", "stories", "worldbooks",
                                                "images", "saving"}));
}

// A story becomes a row by the story save's own rules; a draft and a story without an id are
// passed over without a word.
TEST(BackupRestore, StoriesTakeTheRowsTheStorySaveWouldWrite) {
    RestoreAccount a;
    const std::string path = a.out / "stories.zcbak";
    // s1 has two pages and its own source kind and time. s2 has no pages but an outline of one
    // element, which is enough to be kept. The third has both lists empty, and the last has a page
    // but no id.
    test::write_archive(path, {{"stories/0.json", R"({"id":"s1","name":"Quest","pages":[{},{}],"source":{"kind":"card"},"createdAt":7})"},
                               {"stories/1.json", R"({"id":"s2","outline":[{}]})"},
                               {"stories/2.json", R"({"id":"draft","pages":[],"outline":[]})"},
                               {"stories/3.json", R"({"name":"no id","pages":[{}]})"},
                               {"manifest.json", "{}"}});
    // The clock gives whole seconds, so this is a lower bound: at 12.9 seconds it yields 12000,
    // never more than a millisecond time taken afterwards.
    const auto before_ms = static_cast<std::int64_t>(core::now_secs()) * 1000;
    const BackupRestoreResult r = a.restore(path);
    EXPECT_EQ(r.stories, 2u);
    // The two stories that were passed over are not reported here, unlike refused cards, which get
    // a line in `skipped`.
    EXPECT_EQ(r.skipped, std::vector<std::string>{});
    EXPECT_EQ(a.text("SELECT name || '|' || page_count || '|' || source_kind || '|' || created_at FROM stories WHERE id='s1'"),
              "Quest|2|card|7");
    // A story without a name gets an empty one, hence nothing before the first bar. Its outline
    // does not count as pages, and without a source the kind is "plot".
    EXPECT_EQ(a.text("SELECT name || '|' || page_count || '|' || source_kind FROM stories WHERE id='s2'"), "|0|plot");
    // A time the story does not give is the restore's, in milliseconds as the save writes it.
    EXPECT_GE(std::stoll(a.text("SELECT updated_at FROM stories WHERE id='s1'")), before_ms);
    EXPECT_EQ(a.text("SELECT COUNT(*) FROM stories WHERE id IN ('draft', '')"), "0");
}

// Writes `size` as entry `name`'s uncompressed size in its local and its central header.
void state_size(const std::string& path, const std::string& name, std::uint32_t size) {
    std::string bytes = test::file_bytes(path);
    // Offsets are counted from the signature, as the ZIP format lays them out: in a local header
    // the name starts at 30 and the uncompressed size at 22, in a central header at 46 and 24.
    struct Header {
        const char* signature;
        std::size_t name_at, size_at;
    };
    // Both headers are changed so that they agree. The size goes in low byte first: 5 becomes 05
    // 00 00 00, and 1 GiB plus 1 becomes 01 00 00 40. The name is compared as a prefix, so an
    // entry whose longer name begins with `name` would be changed too. The compressed size,
    // checksum and data stay as they were.
    for (const Header h : {Header{"PK\x03\x04", 30, 22}, Header{"PK\x01\x02", 46, 24}})
        for (auto at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 4))
            if (bytes.compare(at + h.name_at, name.size(), name) == 0)
                for (int i = 0; i < 4; ++i) bytes[at + h.size_at + i] = static_cast<char>(size >> (8 * i));
    // The four bytes are overwritten in place, so the length of the file and the offsets stored in
    // it still hold.
    test::put_bytes(path, bytes);
}

TEST(BackupRestore, RefusesHostileArchivesAndSkipsHostileItems) {
    const std::string manifest = R"({"ovik_backup":2,"images":{"k\u0001":"image/png","ok":"image/png"}})";
    struct Case {
        const char* name;
        test::Entries entries;
        // Compared as a prefix of the error text, so a case may give just the stable beginning of
        // a longer message.
        std::string failure;  // empty: the restore succeeds
        std::vector<std::string> skipped;
        std::uint64_t cards = 0;
        std::uint32_t stated = 0;  // written over the card entry's stated size
    };
    const std::string reserved =
        "card: This card's id starts with a reserved prefix (vode_ / wb_). Re-import it with a new id.";
    // A case without entries writes plain text instead of an archive. Where two ids share one
    // file, "a/b" and "a_b" both come down to a_b: the first card is kept and the second refused,
    // and likewise the second chat, which gives one card and two skipped lines.
    const Case cases[] = {
        {"traversal ids and keys",
         {{"cards/0.json", test::card_record("../../evil", "E")},
          {"images/.._x.img", "p"},
          {"manifest.json", R"({"images":{"../x":"image/png"}})"}},
         "", {}, 1},
        {"NUL in an id", {{"cards/0.json", test::card_record(std::string("a\0b", 3), "N")}, {"manifest.json", "{}"}},
         "", {"card: That card id is not allowed."}, 0},
        {"two ids sharing one file",
         {{"cards/0.json", test::card_record("a/b", "A")}, {"cards/1.json", test::card_record("a_b", "B")},
          {"chats/0.json", R"({"id":"x/y","card_id":"a/b"})"}, {"chats/1.json", R"({"id":"x_y","card_id":"a/b"})"},
          {"manifest.json", "{}"}},
         "",
         {"card: That card id is not allowed.", "vode: this vode's id names the same saved file as another item"}, 1},
        {"reserved prefix", {{"cards/0.json", test::card_record("vode_x", "V")}, {"manifest.json", "{}"}}, "", {reserved}, 0},
        {"damaged extension storage", {{"extensions/storage.json", R"([{"id":"a.ext"}])"}, {"manifest.json", "{}"}},
         "", {"extension storage: missing field `entries`"}, 0},
        {"control characters in an image key", {{"images/ok.img", "p"}, {"manifest.json", manifest}}, "", {}, 0},
        {"deep JSON", {{"manifest.json", std::string(200, '[') + std::string(200, ']')}}, "backup_incomplete", {}, 0},
        {"bad CRC", {{"cards/0.json", test::card_record("crc", "CRCNAME")}, {"manifest.json", "{}"}}, "cards/0.json: ", {}, 0},
        {"too little disk", {{"cards/0.json", test::card_record("big", "B")}, {"manifest.json", "{}"}},
         "Not enough free disk space to restore this backup (", {}, 0},
        {"not a backup", {}, "backup_not_backup", {}, 0},
        {"stated above 1 GiB", {{"cards/0.json", test::card_record("huge", "H")}, {"manifest.json", "{}"}},
         "cards/0.json is too large", {}, 0, (1u << 30) + 1},
        {"more data than stated", {{"cards/0.json", test::card_record("more", "M")}, {"manifest.json", "{}"}},
         "cards/0.json: the entry does not hold the size it states", {}, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own vault, so the row and file checks at the end see the leavings of
        // one archive only.
        RestoreAccount a;
        const std::string path = a.out / "x.zcbak";
        // A failure to build the archive is reported for this case and the loop moves on, so it
        // cannot be mistaken for a refusal by the restore.
        try {
            if (c.entries.empty())
                test::put_bytes(path, "hello");
            else
                test::write_archive(path, c.entries);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "writing: " << e.what();
            continue;
        }
        // The comparison goes through string_view because `name` is a char pointer, and == on two
        // pointers would compare addresses. One letter of the card's name is then changed in the
        // raw archive, which keeps every length but no longer matches the stored checksum.
        if (std::string_view(c.name) == "bad CRC") {
            std::string bytes = test::file_bytes(path);
            bytes[bytes.find("CRCNAME")] = 'X';
            test::put_bytes(path, bytes);
        }
        // One free byte is less than any archive needs, so the refusal does not depend on the disk
        // of the machine running the test.
        if (std::string_view(c.name) == "too little disk") a.free_bytes = 1;
        // Zero means that the headers stay as written. Otherwise the free space is put at 1 TiB,
        // far above the largest stated size of 1 GiB plus 1 byte.
        if (c.stated) {
            state_size(path, "cards/0.json", c.stated);
            a.free_bytes = 1ull << 40;  // the refusal looked for is the reader's, not the disk's
        }
        // Hostile items alone do not fail a restore: the rest goes in and the refused items are
        // listed. An exception in this branch is therefore a failure of the case.
        if (c.failure.empty()) {
            BackupRestoreResult r;
            try {
                r = a.restore(path);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            EXPECT_EQ(r.skipped, c.skipped);
            EXPECT_EQ(r.cards, c.cards);
            // Only these two cases have a picture entry in their archive; the others must count
            // none.
            EXPECT_EQ(r.images, c.name == std::string_view("traversal ids and keys") ||
                                        c.name == std::string_view("control characters in an image key")
                                    ? 1u
                                    : 0u);
        } else {
            // Cutting the message to the length of the expected text makes this a test of its
            // beginning, needed where the message goes on with amounts, as after "restore this
            // backup (".
            EXPECT_EQ(test::error_of([&] { a.restore(path); }).substr(0, c.failure.size()), c.failure);
        }
        // Nothing lands outside the vault's own folders.
        EXPECT_FALSE(test::exists(fs::path(a.main()).parent_path() / "evil.blob"));
        EXPECT_FALSE(test::exists(fs::path(a.main()).parent_path() / "x.img"));
        const std::string blob = a.text("SELECT blob_path FROM cards");
        if (blob != "<none>") {
            EXPECT_EQ(blob.rfind(a.main() + "/blobs/", 0), 0u) << blob;
        }
        // Holds for successes and refusals alike: the staging folder is gone and the job is free
        // for another run.
        EXPECT_FALSE(test::exists(a.main() + "/" + kStagingName));
        EXPECT_FALSE(a.job.busy());
    }
}

// A child restores and is killed at a step of the commit; the next open of the vault finds the
// old library or the new one, whole.
TEST(BackupRestore, AKillAtAnyCommitStepLeavesTheOldOrTheNewLibrary) {
    // The flag says which library must be found afterwards. Only "committed" comes after the point
    // of no return; a kill at the three steps before it, even with files already moved, must bring
    // the old files back.
    const std::pair<const char*, bool> steps[] = {
        {"journal written", false}, {"moved", false}, {"files moved", false}, {"committed", true}};
    for (const auto& [step, lands] : steps) {
        SCOPED_TRACE(step);
        Changed a;
        a.expect_whole_after_kill(
            [&a](const CommitHook& hook) {
                // Set inside the child, so only its copy of the fixture carries the killing hook
                // and the parent's stays as it was.
                a.hook = hook;
                a.restore(a.archive);
            },
            step, lands);
        // The table may not exist after an early kill, and counting its rows would then fail, so
        // it is asked for first. The lock ends with this statement, before the next query.
        const bool journal_table = a.db.lock()->table_exists("restore_commits");
        if (journal_table) {
            EXPECT_EQ(a.text("SELECT COUNT(*) FROM restore_commits"), "0");
        }
    }
}

// A child applies a sync batch (c1 renamed with its picture, the chat back) and is killed at a
// step of its commit; the next open finds the old library or the whole batch, nothing owed. The
// same when the flush of the written files and their record are left for the caller.
TEST(RestoreStageSync, AKillAtAnyCommitStepLeavesTheOldLibraryOrTheWholeBatch) {
    // The picture travels inside the card as an icon asset, since the manifest lists no images.
    // Name, picture and chat are the ones expect_whole_after_kill looks for, so that helper serves
    // this batch as it serves the export.
    const nlohmann::json card = {{"id", "c1"}, {"spec", "ovik_card"}, {"spec_version", "3.0"},
                                 {"data", {{"name", "Mira"}, {"assets", {{{"type", "icon"}, {"uri", "data:image/png;base64,cGljdHVyZSBvZiBjMQ=="}}}}}}};
    const std::string batch = archive_build_memory(
        {{"cards/0.json", nlohmann::json{{"card", card}, {"created_at", 10}, {"updated_at", 20}}.dump()},
         {"chats/1.json", R"({"id":"v1","card_id":"c1","title":"Hi","messages":[]})"},
         {"manifest.json", R"({"ovik_backup":2,"sync":true,"folders":[],"folder_items":[],"sync_settings":{},"images":{}})"}});
    // The sync commit has its own step names. Past "committed" the whole batch must be there even
    // if its files were not all in place yet. The empty name is the run without a kill.
    const std::pair<const char*, bool> steps[] = {{"staged", false}, {"committed", true}, {"files written", true}, {"", true}};
    for (const bool caller_drops : {false, true}) {
        for (const auto& [step, lands] : steps) {
            SCOPED_TRACE(std::string(step) + (caller_drops ? ", the caller drops the record" : ""));
            Changed a;
            a.expect_whole_after_kill(
                [&a, &batch, caller_drops](const CommitHook& hook) {
                    // The lambda runs in the child only, so the reader and context built here
                    // never exist in the parent.
                    const ArchiveReader zip(batch.data(), batch.size());
                    const std::atomic<bool> never{false};
                    const JobContext ctx{a.main(), a.main() + "/images", a.db, a.v.vault, never, {}};
                    if (!caller_drops) {
                        // The empty staging path takes the road that keeps the batch in memory.
                        // Without the last argument, the restore itself flushes the files and
                        // drops their record.
                        restore_stage_sync(ctx, zip, {}, &a.images, hook);
                        return;
                    }
                    WrittenFiles left;
                    restore_stage_sync(ctx, zip, {}, &a.images, hook, nullptr, &left);
                    // Without this check an empty list would make the two calls below do nothing
                    // and the case would still pass. The throw ends the child with code 3, which
                    // the parent reports.
                    if (left.files.empty()) throw Error("the batch left no record of its files");
                    // The order matters: the files are flushed first and the record dropped after.
                    // The other way round, a crash in between could lose a file that no record
                    // names any more.
                    written_files_flush(left);
                    library::restore_writes_clear(*a.db.lock());
                },
                step, lands);
            if (a.db.lock()->table_exists("restore_writes")) {
                EXPECT_EQ(a.text("SELECT COUNT(*) FROM restore_writes"), "0");
            }
        }
    }
}

// A synced batch writes its files beside their places before its commit: a commit that fails
// leaves the library as it was and no temporary file behind.
TEST(RestoreStageSync, AFailingCommitLeavesNoFileOfTheBatch) {
    const nlohmann::json card = {{"id", "c1"}, {"spec", "ovik_card"}, {"spec_version", "3.0"}, {"data", {{"name", "Mira"}}}};
    const std::string batch = archive_build_memory(
        {{"cards/0.json", nlohmann::json{{"card", card}, {"created_at", 10}, {"updated_at", 20}}.dump()},
         {"manifest.json", R"({"ovik_backup":2,"sync":true,"folders":[],"folder_items":[],"sync_settings":{},"images":{}})"}});
    Changed a;
    // Taken before the batch, so the later comparison covers the row, the document and the picture
    // at once.
    const auto before = a.c1();
    {
        auto conn = a.db.lock();
        // The table is created first because a trigger needs it to exist. The trigger then aborts
        // the batch's first insert into restore_writes, which makes the commit fail at a known
        // place with a known message.
        library::restore_writes_ensure(*conn);
        conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON restore_writes BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    const ArchiveReader zip(batch.data(), batch.size());
    const std::atomic<bool> never{false};
    const JobContext ctx{a.main(), a.main() + "/images", a.db, a.v.vault, never, {}};
    EXPECT_EQ(test::error_of([&] { restore_stage_sync(ctx, zip, {}, &a.images); }), "refused");
    EXPECT_EQ(a.c1(), before);
    // The files of a batch are written next to their targets, so a leftover would sit in this same
    // folder under a .tmp name.
    for (const auto& entry : fs::directory_iterator(a.main() + "/blobs"))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST(BackupRestore, AFailingCommitPutsEveryFileBack) {
    Changed a;
    {
        // The same trigger as for the sync batch, but on the journal table of the full restore, so
        // it is this commit that is refused.
        auto conn = a.db.lock();
        library::restore_commits_ensure(*conn);
        conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON restore_commits BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_EQ(test::error_of([&] { a.restore(a.archive); }), "refused");
    EXPECT_EQ(a.c1(), std::make_tuple(std::string("Changed"), std::string("Changed"), std::string("old picture")));
    // The chat's file was deleted before the restore, so putting every file back here means that
    // it must be absent again.
    EXPECT_FALSE(test::exists(a.main() + "/blobs/vode_v1.blob"));
    EXPECT_FALSE(test::exists(a.main() + "/" + kStagingName));
    EXPECT_FALSE(test::exists(a.main() + "/" + kMarkerName));
}

TEST(BackupRestore, TheSyncLedgerIsMarkedAfterASuccessfulRestoreThatKeepsTheOtherVersions) {
    Changed a;
    // Counts the calls over all three restores below, so the expected value stays at 1 after the
    // first.
    int marks = 0;
    a.ledger_mark = [&](vault::Vault&, db::Db&) -> std::optional<std::string> {
        ++marks;
        return "the sync key is damaged";  // a failed mark is only logged
    };
    EXPECT_EQ(a.restore(a.archive).cards, 1u);
    EXPECT_EQ(marks, 1);
    // With the second argument true the backup's versions win, and the ledger is not marked: the
    // count does not move.
    EXPECT_EQ(a.restore(a.archive, true).cards, 1u);  // the backup's versions replace the others'
    EXPECT_EQ(marks, 1);
    {
        // From here on the commit fails. This restore runs in the marking mode again, so an
        // unchanged count shows that the mark waits for a commit that succeeded.
        auto conn = a.db.lock();
        library::restore_commits_ensure(*conn);
        conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON restore_commits BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_EQ(test::error_of([&] { a.restore(a.archive); }), "refused");
    EXPECT_EQ(marks, 1);
}

TEST(BackupRestore, CancelDuringCardsCommitsNothing) {
    Changed a;
    // The cancel is raised from inside the progress event, so it arrives while the cards stage is
    // running, without a second thread or any timing.
    a.sink.on_emit = [&](const std::string& event, const nlohmann::json& p) {
        if (event == "backup-progress" && p["stage"] == "cards") a.job.cancel();
    };
    EXPECT_EQ(test::error_of([&] { a.restore(a.archive); }), "backup_cancelled");
    EXPECT_EQ(std::get<0>(a.c1()), "Changed");
    EXPECT_FALSE(test::exists(a.main() + "/" + kStagingName));
    // Becomes true only if the log entry exists and its kind is "info": a cancel by the user must
    // not be logged as an error.
    bool entry = false;
    for (const auto& [event, payload] : a.sink.events)
        if (event == "ovik:debug-entry" && payload["detail"].get<std::string>().starts_with("cancelled during cards"))
            entry = payload["kind"] == "info";
    EXPECT_TRUE(entry);
}

TEST(BackupRestore, ALegacyFileIsConvertedAndRestored) {
    RestoreAccount a;
    const std::string png = "data:image/png;base64,iVBORw0KGgo=";
    // L1 has a real data URI and L2 a text that is none, so only L1 gets a picture. Of the two
    // images, the one whose key is the number 3 is dropped because a key must be a string.
    const nlohmann::json doc = {
        {"ovik_backup", 1},
        {"cards", {{{"card", {{"id", "L1"}, {"data", {{"name", "Lia"}}}}}, {"image", png}, {"created_at", 1}},
                   {{"card", {{"id", "L2"}, {"data", {{"name", "Lo"}}}}}, {"image", "not a data uri"}}}},
        {"chats", {{{"id", "lv"}, {"card_id", "L1"}}}},
        {"images", {{{"key", "a/b"}, {"dataUri", png}}, {{"key", 3}, {"dataUri", png}}}},
    };
    const std::string legacy = a.out / "old.json";
    test::put_bytes(legacy, doc.dump());
    const std::string converted = a.out / "conv.zcbak";
    // Converted by hand first, only to look into the resulting archive. The restore further down
    // is given the JSON file itself and has to convert it on its own.
    legacy_backup_convert(doc, converted);
    ArchiveReader zip(converted);
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"cards/0.img", "cards/0.json", "cards/1.json", "chats/0.json",
                                                     "images/a_b.img", "manifest.json"}));
    // The unusable image of L2 is left out of its record altogether, and there is no cards/1.img
    // for it either.
    EXPECT_EQ(nlohmann::json::parse(*zip.read("cards/1.json")).count("image"), 0u);
    // The entry name has the slash replaced, a_b, but the manifest keeps the true key a/b, so the
    // original key is not lost.
    EXPECT_EQ(zip.manifest()["images"], (nlohmann::json{{"a/b", "image/png"}}));

    const auto r = a.restore(legacy);
    EXPECT_EQ(r.cards, 2u);
    EXPECT_EQ(r.chats, 1u);
    EXPECT_EQ(r.images, 1u);
    EXPECT_EQ(a.text("SELECT image FROM cards WHERE id='L1'"), "image/png");
    EXPECT_TRUE(test::exists(a.main() + "/images/a_b.img"));
}

TEST(RestoreStageSync, KeepsFolderIdsAndWritesSyncedSettings) {
    RestoreAccount a;
    // The sort order 7 and the creation time 3 are in this row only; the batch says nothing of
    // them, which makes them traceable afterwards.
    a.db.lock()->exec("INSERT INTO folders (id, name, sort_order, created_at, kind) VALUES ('f', 'Old', 7, 3, 'card')");
    const std::string path = a.out / "batch.zcbak";
    test::write_archive(path, {{"cards/0.json", test::card_record("s1", "Synced", {{"folder_id", "f"}})},
                               {"extensions/x.qelext", "pkg"},
                               {"manifest.json", R"({"sync":true,"folders":[{"id":"f","name":" ","kind":"card","parent_id":null},
                                  {"id":"g","name":"G","kind":"lorebook","parent_id":"f"}],
                                  "folder_items":[{"kind":"lorebook","item_id":"w","folder_id":"f"}],
                                  "sync_settings":{"theme":"light","n":3},"images":{}})"}});
    const std::string bytes = test::file_bytes(path);
    ArchiveReader zip(bytes.data(), bytes.size());
    const std::atomic<bool> never{false};
    const JobContext ctx{a.main(), a.main() + "/images", a.db, a.v.vault, never, {}};
    // This run goes through a staging folder. The caller removes it, as the next line does, and
    // the last check of the test relies on that.
    const auto r = restore_stage_sync(ctx, zip, restore_staging_dir(a.db, a.main()), &a.images);
    restore_staging_remove(a.db, a.main());
    EXPECT_EQ(r.cards, 1u);
    // Both folders count: f, which was already there and is updated, and g, which is new.
    EXPECT_EQ(r.folders, 2u);
    // The batch does contain an extension package, yet a sync restore hands none back to its
    // caller.
    EXPECT_TRUE(r.extensions.empty());
    // The blank name " " ends up empty, so the text starts with the bar, while 7 and 3 survive.
    // The folder is matched by its id, not by its name, which differs.
    EXPECT_EQ(a.text("SELECT name || '|' || sort_order || '|' || created_at FROM folders WHERE id='f'"), "|7|3");
    EXPECT_EQ(a.text("SELECT parent_id FROM folders WHERE id='g'"), "f");
    EXPECT_EQ(a.text("SELECT folder_id FROM folder_items WHERE item_id='w'"), "f");
    EXPECT_EQ(a.text("SELECT folder_id FROM cards WHERE id='s1'"), "f");
    EXPECT_EQ(storage::settings_read(a.db, a.v.vault, "theme"), "light");
    // The value 3 is a number, and only text values are taken as settings, so nothing is stored
    // under "n".
    EXPECT_EQ(storage::settings_read(a.db, a.v.vault, "n"), std::nullopt);
    EXPECT_FALSE(test::exists(a.main() + "/" + kStagingName));
}

// A card that synced batches replace keeps its current version in its history, at most once a
// day, whichever road the batches take.
TEST(RestoreStageSync, AReplacedCardKeepsItsVersionAtMostOnceADay) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "staging folder" : "in memory");
        RestoreAccount a;
        {
            // The first version is given a real sealed document as well as a row, since it is the
            // version that the first batch replaces.
            const std::string blob = a.main() + "/blobs/old_s1.blob";
            fs::create_directories(a.main() + "/blobs");
            test::write_sealed(a.v.vault, blob,
                               {{"id", "s1"}, {"spec", "ovik_card"}, {"spec_version", "3.0"}, {"data", {{"name", "Old"}}}});
            a.db.lock()
                ->prepare("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('s1', 'Old', ?1, 1, 2)")
                .bind_all(blob)
                .run();
        }
        const std::atomic<bool> never{false};
        const JobContext ctx{a.main(), a.main() + "/images", a.db, a.v.vault, never, {}};
        // Both batches replace s1 within one run. "Second" pushes the first version into the
        // history; "Third" finds an entry from the same day and adds none, so the count stays at
        // 1.
        for (const char* name : {"Second", "Third"}) {
            const std::string bytes = archive_build_memory(
                {{"cards/0.json", test::card_record("s1", name)}, {"manifest.json", R"({"sync":true,"images":{}})"}});
            const ArchiveReader zip(bytes.data(), bytes.size());
            // An empty path selects the in-memory road, any other the staging folder, which is
            // then removed before the next batch.
            const auto r = restore_stage_sync(ctx, zip, folder ? restore_staging_dir(a.db, a.main()) : std::string(), &a.images);
            if (folder) restore_staging_remove(a.db, a.main());
            EXPECT_EQ(r.cards, 1u);
            EXPECT_EQ(r.skipped, std::vector<std::string>{});
        }
        EXPECT_EQ(a.text("SELECT name FROM cards WHERE id='s1'"), "Third");
        EXPECT_EQ(a.text("SELECT COUNT(*) FROM card_snapshots WHERE card_id='s1'"), "1");
    }
}

}  // namespace
}  // namespace ovik::backup

namespace ovik::backup {
namespace {

// What the commit keeps of a row the backup also holds, and what it fills in.
TEST(RestoreCommit, KeepsOrFillsWhatTheBackupDoesNotSay) {
    RestoreAccount a;
    // In seconds, because card times are compared with it; the stories test needs milliseconds.
    const auto before = static_cast<std::int64_t>(core::now_secs());
    {
        auto conn = a.db.lock();
        conn->exec("INSERT INTO folders (id, name, sort_order, created_at, kind) VALUES ('f', 'F', 9, 4, 'card')");
        // The two cards start out with the same marks, picture and time. Only "relinked" then gets
        // a link, so a difference in their marks afterwards comes from the link alone.
        for (const char* id : {"same", "relinked"}) {
            test::add_card(*conn, a.v.vault, a.main(), id, id);
            conn->prepare("UPDATE cards SET update_status='new', update_version_num=5, image='image/gif', "
                          "created_at=7 WHERE id=?1")
                .bind_all(std::string(id))
                .run();
        }
        conn->exec("UPDATE cards SET ovik_id='00000000-0000-0000-0000-000000000001' WHERE id='relinked'");
    }
    storage::settings_write(a.db, a.v.vault, "theme", "dark");
    const std::string path = a.out / "x.zcbak";
    // Explicit nulls stand for a backup that does not know the times, and they must not overwrite
    // the stored ones.
    const auto untimed = nlohmann::json{{"created_at", nullptr}, {"updated_at", nullptr}};
    test::write_archive(path, {{"cards/0.json", test::card_record("same", "S", untimed)},
                               {"cards/1.json", test::card_record("relinked", "R", untimed)},
                               {"cards/2.json", test::card_record("fresh", "N", {{"created_at", 5}, {"updated_at", nullptr}})},
                               {"manifest.json", R"({"folders":[{"id":"f","name":"F","kind":"card","hidden":true}]})"}});
    a.restore(path);
    // A link that did not change (both absent) keeps the update marks; a changed one clears them.
    EXPECT_EQ(a.text("SELECT update_status || update_version_num FROM cards WHERE id='same'"), "new5");
    // The mark is NULL once cleared; ifnull turns that into "-" so that it can be compared as
    // text.
    EXPECT_EQ(a.text("SELECT ifnull(update_status, '-') FROM cards WHERE id='relinked'"), "-");
    // No picture in the backup keeps the vault's; no times keep created_at and stamp updated_at.
    EXPECT_EQ(a.text("SELECT image FROM cards WHERE id='same'"), "image/gif");
    EXPECT_EQ(a.text("SELECT created_at FROM cards WHERE id='same'"), "7");
    EXPECT_GE(std::stoll(a.text("SELECT updated_at FROM cards WHERE id='same'")), before);
    // A new card with only one time stored gets the commit time for both.
    EXPECT_GE(std::stoll(a.text("SELECT created_at FROM cards WHERE id='fresh'")), before);
    // A folder matched by parent and name is reused as it stands.
    EXPECT_EQ(a.text("SELECT sort_order || '|' || created_at || '|' || hidden FROM folders WHERE id='f'"), "9|4|0");
    // The archive holds no settings, so the theme written before the restore has to be untouched.
    EXPECT_EQ(storage::settings_read(a.db, a.v.vault, "theme"), "dark");
}

// Ids and picture keys with control characters in them go out under their own names and come
// back from the archive: no failed export, no picture silently lost.
TEST(BackupRestore, IdsAndPictureKeysWithControlCharactersRoundTrip) {
    RestoreAccount a;
    // The literals are split because a hex escape takes in every hex digit that follows, and b is
    // one: "\x1bb" would be read as a single oversized character, not as the control character and
    // a b.
    const std::string card = "a\x1b" "b";
    const std::vector<std::string> keys = {"k\x01" "b", "k\nb"};
    {
        auto conn = a.db.lock();
        test::add_card(*conn, a.v.vault, a.main(), card, "Esc");
        test::write_sealed(a.v.vault, a.main() + "/blobs/card_" + card + ".blob",
                           {{"spec", "ovik_card"}, {"id", card}, {"data", {{"name", "Esc"}}}});
        // The message in this chat is the only thing in the library that names the two pictures.
        nlohmann::json images = nlohmann::json::array();
        for (const auto& k : keys) images.push_back({{"key", k}, {"mime", "image/png"}});
        test::add_chat(*conn, a.v.vault, a.main(), "v1", card, {{"messages", {{{"images", images}}}}});
    }
    // On disk a key becomes a file stem, whereas the archive entries checked below carry the key
    // unchanged.
    const auto picture = [&](const std::string& key) { return a.main() + "/images/" + media::image_file_stem(key) + ".img"; };
    for (const auto& k : keys) core::write_atomic(picture(k), "picture " + k);

    const auto exported = backup_export(a.states(), a.to_dir());
    EXPECT_EQ(exported.skipped, std::vector<std::string>{});
    {
        const ArchiveReader zip(exported.path);
        EXPECT_TRUE(zip.read("cards/" + card + ".json"));
        for (const auto& k : keys) EXPECT_EQ(zip.read("images/" + k + ".img"), "picture " + k);
    }

    // With the files gone, whatever is found under these paths after the restore can only have
    // come from the archive.
    for (const auto& k : keys) fs::remove(picture(k));
    const BackupRestoreResult r = a.restore(exported.path);
    EXPECT_EQ(r.skipped, std::vector<std::string>{});
    EXPECT_EQ(r.cards, 1u);
    EXPECT_EQ(r.images, keys.size());
    for (const auto& k : keys) {
        // The pictures were written as plain bytes but come back sealed with the vault key, so
        // they are opened before the comparison.
        const auto opened = vault::open_with_vault_key(a.v.vault, core::as_bytes(test::file_bytes(picture(k))));
        EXPECT_EQ(std::string(opened.begin(), opened.end()), "picture " + k);
    }
}

// An item whose entry name another item already took is one skipped line, not a failed export.
TEST(BackupExport, TwoIdsSharingAnEntryNameSkipTheSecond) {
    RestoreAccount a;
    {
        auto conn = a.db.lock();
        test::add_card(*conn, a.v.vault, a.main(), "x_y", "Under");
        // The row is inserted by hand and points at the blob of x_y, so its document is there to
        // be read. Only the entry name clashes: x/y becomes x_y, which the first card already
        // holds.
        conn->prepare("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES (?1, 'Slash', ?2, 1, 2)")
            .bind_all(std::string("x/y"), a.main() + "/blobs/card_x_y.blob")
            .run();
    }
    const auto exported = backup_export(a.states(), a.to_dir());
    // The line names the card by its title, "Slash", and the export still delivers its file with
    // the first card in it.
    EXPECT_EQ(exported.skipped, std::vector<std::string>{"card Slash: another item is saved under the same entry name"});
}

// A small archive whose card entry states 900 MiB fails on its short data with little memory
// taken: the read buffer grows with the bytes that arrive.
TEST(BackupRestore, AnEntryStatingAHugeSizeTakesNoBufferOfThatSize) {
    RestoreAccount a;
    const std::string path = a.out / "huge.zcbak";
    test::write_archive(path, {{"cards/0.json", test::card_record("huge", "H")}, {"manifest.json", "{}"}});
    // 900 MiB is below the 1 GiB limit, so the entry is not refused for its stated size and the
    // read really starts.
    state_size(path, "cards/0.json", 900u << 20);
    const ArchiveReader zip(path);
    // The peak only ever rises, so one left by an earlier test could hide a large allocation here;
    // it is reset before the first measurement.
    ASSERT_TRUE(test::reset_peak_rss());
    const long before = test::peak_rss_kib();
    EXPECT_NE(test::error_of([&] { zip.read("cards/0.json"); }), "");
    // The figures are in KiB: 64 * 1024 is 64 MiB, while a buffer of the stated size would add
    // 921600 KiB once filled.
    EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace ovik::backup
