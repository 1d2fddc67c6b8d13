// The preview of archives and legacy files, and the archive reader's refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "backup/backup_source.hpp"
#include "backup/export_support.hpp"
#include "backup/peek.hpp"
#include "support/error_of.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;

// Fills the account with one card and one chat and returns the path of its archive. The tests
// below count on that one chat and on the entry cards/c1.img.
std::string exported(test::BackupAccount& a) {
    {
        // The inner block gives the connection back before the export runs on the same database.
        auto conn = a.db.lock();
        test::add_card(*conn, a.v.vault, a.main(), "c1", "Mira");
        test::add_chat(*conn, a.v.vault, a.main(), "v1", "c1");
        conn->exec("UPDATE cards SET image='image/png'");
    }
    return backup_export(a.states(), a.to_dir()).path;
}

TEST(BackupPeek, ReadsAnExportedArchive) {
    test::BackupAccount a;
    const auto p = backup_peek(a.root, exported(a));
    // Comparing the dump also fixes the order of the keys. The card was stored as c1, yet an
    // archive's preview gives its id as null.
    EXPECT_EQ(p.dump(),
              R"({"cards":[{"id":null,"name":"Mira"}],"books":[],"chats":1,"images":0,"folders":0,"forge":0,)"
              R"("stories":0,"extensions":0,"settings":{"theme":"dark"}})");
    // The peek must not leave its working folder behind in the account's main folder.
    EXPECT_FALSE(test::exists(a.main() + "/.backup-peek"));
}

TEST(BackupPeek, LegacyFilesAndRefusals) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // the result's dump, or the failure text
    };
    // Either the marker or the cards list is enough for a legacy file. In the first case
    // char_ui_name wins over the name "N", and the entry 7, which is no object, is still listed
    // with null for id and name. The first four bytes decide between the refusals: PK 03 04 is
    // taken for a cut-off archive and gives backup_incomplete, while PK 05 06 followed by text
    // gives backup_not_backup.
    const Case cases[] = {
        {"legacy with cards and marker",
         R"({"ovik_backup":1,"cards":[{"card":{"id":"x","data":{"name":"N","metadata":{"char_ui_name":"Shown"}}}},7],)"
         R"("worldbooks":[{"id":"w","name":"Book"}],"chats":[1,2],"images":[{}],"settings":{"a":"b"}})",
         R"({"cards":[{"id":"x","name":"Shown"},{"id":null,"name":null}],"books":[{"id":"w","name":"Book"}],)"
         R"("chats":2,"images":1,"folders":0,"forge":0,"stories":0,"extensions":0,"settings":{"a":"b"}})"},
        {"marker without cards", R"({"ovik_backup":1})",
         R"({"cards":[],"books":[],"chats":0,"images":0,"folders":0,"forge":0,"stories":0,"extensions":0,"settings":null})"},
        {"cards without marker", R"({"cards":[]})",
         R"({"cards":[],"books":[],"chats":0,"images":0,"folders":0,"forge":0,"stories":0,"extensions":0,"settings":null})"},
        {"one byte", "x", "backup_not_backup"},
        {"NUL bytes", std::string(1 << 20, '\0'), "backup_not_backup"},
        {"white space, then not JSON", " \n\t-", "backup_not_backup"},
        {"empty", "", "backup_not_backup"},
        {"PK but not a zip", "PK\x05\x06 not json", "backup_not_backup"},
        {"JSON but no backup", R"({"hello":1})", "backup_not_backup"},
        {"too deep", std::string(200, '[') + std::string(200, ']'), "backup_not_backup"},
        {"cut-off zip", std::string("PK\x03\x04", 4) + std::string(40, '\0'), "backup_incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::BackupAccount a;
        const std::string path = a.out / "file";
        test::put_file(path, c.content);
        std::string got;
        try {
            // The result and the failure text land in the same string, so one comparison covers
            // both, and a case that should fail but succeeds shows its dump.
            got = backup_peek(a.root, path).dump();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// The page's backup file: only one the user chose, only a regular file, read through the
// descriptor that was checked.
TEST(BackupPeek, TheFileComesThroughTheGrantsAndOnlyAsARegularFile) {
    test::BackupAccount a;
    const std::string archive = exported(a);
    test::TempFolder chosen, other;
    storage::FileGrants grants;
    // Granting a folder covers the files in it. The pipe and the missing file below therefore pass
    // the grant check and fail for what they are.
    grants.granted("folder", {chosen.path()});
    const auto source_error = [&](const std::string& path) {
        return test::error_of([&] { BackupSource(grants, a.db, a.v.vault, path); });
    };
    test::put_file(other / "settings.json", R"({"cards":[],"settings":{"apiKey":"SECRET"}})");
    // This file would parse as a legacy backup, so the refusal can only come from its folder not
    // having been chosen.
    EXPECT_EQ(source_error(other / "settings.json"), storage::kChooseInDialog);
    // A plain open of a pipe for reading blocks until a writer comes, and there is none here, so a
    // reader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((chosen / "pipe.zcbak").c_str(), 0600), 0);
    EXPECT_EQ(source_error(chosen / "pipe.zcbak"), "backup_not_backup");
    // The device is granted by name so that its refusal comes from the file type and not from a
    // missing grant.
    grants.granted("open", {"/dev/zero", archive});
    EXPECT_EQ(source_error("/dev/zero"), "backup_not_backup");
    EXPECT_EQ(source_error(chosen / "missing.zcbak"), "No such file or directory");

    // The source has to stay alive until the peek is done, since it holds the opened file that
    // source.path() leads to.
    const BackupSource source(grants, a.db, a.v.vault, archive);
    fs::remove(archive);  // what was opened is read, whatever the path names now
    EXPECT_EQ(backup_peek(a.root, source.path())["chats"], 1);
}

TEST(ArchiveReader, RefusesWhatDoesNotHoldWhatItStates) {
    test::BackupAccount a;
    const std::string good = exported(a);
    {
        SCOPED_TRACE("missing manifest");
        const std::string bare = a.out / "bare.zip";
        test::put_file(a.out / "chats/x.json", "{}");
        // Changing into the folder first gives the entry the relative name chats/x.json. This
        // needs the zip command; without it the call returns non-zero and the test stops here.
        ASSERT_EQ(std::system(("cd '" + a.out.path() + "' && zip -q bare.zip chats/x.json").c_str()), 0);
        EXPECT_EQ(test::error_of([&] { ArchiveReader(bare).manifest(); }), "backup_incomplete");
    }
    {
        SCOPED_TRACE("a flipped byte fails the CRC");
        std::string bytes = test::read_file(good);
        const std::string stored = "cards/c1.img";
        // A zip repeats its names in the central directory at the end, so the first match is the
        // one beside the data.
        const auto at = bytes.find(stored);  // the local header's name; the data follows it
        ASSERT_NE(at, std::string::npos);
        // The name has 12 characters, so at + 14 lies two bytes past its end, inside the data and
        // not in the name. The XOR with 0x55 is sure to change the byte, whatever it was.
        bytes[at + stored.size() + 2] ^= 0x55;
        const std::string bad = a.out / "bad.zcbak";
        test::put_file(bad, bytes);
        // The failure must start with the entry's name, so that the user learns which one is
        // damaged; the rest of the text is left open.
        EXPECT_EQ(test::error_of([&] { ArchiveReader(bad).read(stored); }).rfind(stored + ": ", 0), 0u);
    }
}

}  // namespace
}  // namespace ovik::backup
