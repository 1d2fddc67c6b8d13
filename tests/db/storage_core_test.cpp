/*
 * Checks the file layer under the database against a real file system: atomic writes, ids, readers
 * of sealed files, error texts, and moves and copies of files and folders. Tests build their own
 * temporary folder, call one operation, then look at the names and bytes left on disk, because a
 * failed operation must leave the old state and no stray temp file. Failures are compared as text
 * through error_of, often with the system's text for an errno value. Some tests depend on
 * process-wide state, namely the write sequence number, the file-size limit and a signal handler,
 * so the order of their steps matters.
 */
#include "db/storage_core.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_moves.hpp"
#include "core/ids.hpp"
#include "db/no_rows.hpp"
#include "support/temp_folder.hpp"
#include "support/error_of.hpp"
#include "vault/crypto.hpp"
#include "vault/sealed_files.hpp"

namespace ovik::db {
namespace {

using core::copy_dir;
using core::move_dir;
using core::move_file;
using core::new_id;
using test::error_of;
using vault::blob_read_open;
using vault::file_read_maybe_sealed;
using test::LockedFolder;
using test::names_in;
using test::read_file;
using test::TempFolder;
using test::write_file;

// Compared whole, so a change to the wording of the thrown error has to be made here too.
const char* const kMissingSentence =
    "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by re-importing "
    "them.";

// Takes the length from the view, so embedded zero bytes survive and an empty view gives an empty
// vector.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Uses lstat, which does not follow links: a folder, or a link whose target is gone, also counts
// as existing. A false result therefore means that nothing at all could be found under the name.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// ---- write_atomic ----------------------------------------------------------------------

TEST(AtomicWrite, TempNameIsTargetPidSequenceTmp) {
    // The name is built as plain text, so the drive-letter path below keeps its form on this
    // platform too.
    EXPECT_EQ(core::atomic_temp_name("/x/a.blob", 7), "/x/a.blob." + std::to_string(::getpid()) + ".7.tmp");
    EXPECT_EQ(core::atomic_temp_name("C:/x/a.blob", 0), "C:/x/a.blob." + std::to_string(::getpid()) + ".0.tmp");
}

// The write really goes through the name the helper predicts, and each call takes the next
// number: a folder squatting on the predicted temp name makes exactly that write fail.
TEST(AtomicWrite, EachWriteTakesTheNextSequenceNumber) {
    TempFolder dir;
    const std::string target = dir / "a.blob";
    // Reading the next number does not use it up; only a write does. That lets the test work out
    // the temp name before the write happens.
    const std::uint64_t seq = core::atomic_write_next_seq();
    const std::string squatted = core::atomic_temp_name(target, seq);
    std::filesystem::create_directory(squatted);

    // Opening a folder for writing fails with EISDIR, so this error shows that the write used
    // exactly the predicted name.
    EXPECT_EQ(error_of([&] { core::write_atomic(target, std::string_view("x")); }), os_error_text(EISDIR));
    EXPECT_FALSE(exists(target));
    // A failed write uses up its number as well. The next write therefore gets seq + 1 and a
    // different temp name, and succeeds although the folder is still in the way.
    EXPECT_EQ(core::atomic_write_next_seq(), seq + 1);

    core::write_atomic(target, std::string_view("second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(core::atomic_write_next_seq(), seq + 2);
    std::filesystem::remove(squatted);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.blob"});
}

TEST(AtomicWrite, ReplacesContentAndWritesEmptyFiles) {
    TempFolder dir;
    const std::string target = dir / "t";
    core::write_atomic(target, bytes_of("old content"));
    EXPECT_EQ(read_file(target), "old content");
    // An empty view still has to replace the file: the earlier 11 bytes must go and a file of size
    // 0 must remain, rather than the call being skipped as nothing to write.
    core::write_atomic(target, std::string_view());
    EXPECT_TRUE(exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t"});
}

TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
    TempFolder dir;
    EXPECT_EQ(error_of([&] { core::write_atomic(dir / "missing/a.blob", std::string_view("x")); }),
              os_error_text(ENOENT));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameRemovesTempAndKeepsTarget) {
    TempFolder dir;
    const std::string target = dir / "taken";
    // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
    // there, with the temp file already on disk. Only the shape of the error text is checked, not
    // its number.
    std::filesystem::create_directory(target);
    write_file(target + "/inside", "keep");

    const std::string text = error_of([&] { core::write_atomic(target, std::string_view("x")); });
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
    EXPECT_EQ(read_file(target + "/inside"), "keep");
}

TEST(AtomicWrite, SecretModeIsKeptEvenOverALeftoverTempFile) {
    TempFolder dir;
    const std::string target = dir / "secret";
    // A leftover of an earlier run with the name the next write will use, readable by all.
    const std::string leftover = core::atomic_temp_name(target, core::atomic_write_next_seq());
    write_file(leftover, "stale stale stale");
    ::chmod(leftover.c_str(), 0644);

    // The mode given to open counts only when the file is created. Reusing the leftover as it
    // stands would keep 0644 and leave the key readable by others. The leftover's 17 bytes are
    // also longer than the 3 written here, so a missing truncation would show up in the content
    // check.
    core::write_atomic(target, std::string_view("key"), 0600);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(target), "key");
}

TEST(AtomicWrite, ConcurrentWritersEachLeaveACompleteFile) {
    TempFolder dir;
    const std::string target = dir / "shared";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // Each writer fills its 4096 bytes with one letter, 'a' to 'd'. A file mixed from two
            // writers would then differ from a run of its own first letter. Which writer comes
            // last is left open.
            const std::string payload(4096, static_cast<char>('a' + w));
            for (int i = 0; i < 10; ++i) core::write_atomic(target, payload);
        });
    }
    for (auto& t : writers) t.join();
    const std::string final_content = read_file(target);
    ASSERT_EQ(final_content.size(), 4096u);
    EXPECT_EQ(final_content, std::string(4096, final_content[0]));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared"});
}

// ---- blobs_dir, new_id -----------------------------------------------------------------

TEST(BlobsDir, IsTheRootTextAndSlashBlobs) {
    DataRoot root;
    EXPECT_EQ(error_of([&] { blobs_dir(root); }), "data root is not set");
    root.set("D:\\Vaults\\main");
    // The root is kept as given and "/blobs" is appended, even after backslashes; the separators
    // are not normalised.
    EXPECT_EQ(blobs_dir(root), "D:\\Vaults\\main/blobs");
    root.set("/home/u/vault");
    EXPECT_EQ(blobs_dir(root), "/home/u/vault/blobs");
}

TEST(NewId, ThirtyTwoLowerHexDigitsAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_id();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // The set drops duplicates, so its final size of 200 proves that no id came up twice.
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// ---- sealed readers --------------------------------------------------------------------

class SealedReaders : public ::testing::Test {
protected:
    // The keys are filled here because GoogleTest runs the constructor before SetUp, which
    // installs them. locked_ never receives a key and stands for a vault that has not been opened.
    SealedReaders() {
        key_.fill(0x42);
        other_.fill(0x17);
    }
    std::string put(const std::string& name, std::span<const std::uint8_t> bytes) {
        const std::string p = dir_ / name;
        write_file(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
    // Seals with a key passed in directly, so no vault has to be unlocked to prepare a file.
    std::string put_sealed(const std::string& name, std::string_view plain, const vault::Key& key) {
        return put(name, core::seal_blob(key, core::as_bytes(plain)));
    }

    TempFolder dir_;
    vault::Key key_{}, other_{};
    vault::Vault locked_, unlocked_, wrong_;

    void SetUp() override {
        unlocked_.install(key_);
        wrong_.install(other_);
    }
};

TEST_F(SealedReaders, MaybeSealedPassesPlainFilesThrough) {
    // These contents all miss the five-byte marker "OVIK1": some are too short, and "OVIKx"
    // differs in the fifth byte. They must come back unchanged even from a locked vault, since no
    // key is needed. The empty file gives an empty vector, which differs from the nullopt of a
    // missing file.
    for (const std::string content : {"OVIK", "OVI", "", "hello", "OVIKx and more"}) {
        const std::string p = put("plain", bytes_of(content));
        EXPECT_EQ(file_read_maybe_sealed(locked_, p), bytes_of(content)) << content;
        EXPECT_EQ(file_read_maybe_sealed(unlocked_, p), bytes_of(content)) << content;
    }
    EXPECT_EQ(file_read_maybe_sealed(unlocked_, dir_ / "missing"), std::nullopt);
    EXPECT_EQ(file_read_maybe_sealed(unlocked_, dir_.path()), std::nullopt);  // a folder
}

TEST_F(SealedReaders, MaybeSealedOpensOnlyWithTheRightKey) {
    const std::string p = put_sealed("img.bin", "picture bytes", key_);
    EXPECT_EQ(file_read_maybe_sealed(unlocked_, p), bytes_of("picture bytes"));
    EXPECT_EQ(file_read_maybe_sealed(locked_, p), std::nullopt);
    EXPECT_EQ(file_read_maybe_sealed(wrong_, p), std::nullopt);
    // "OVIK1" decides alone: a damaged or truncated sealed file gives nothing, not its bytes.
    EXPECT_EQ(file_read_maybe_sealed(unlocked_, put("damaged", bytes_of("OVIK1 not really sealed at all"))),
              std::nullopt);
    EXPECT_EQ(file_read_maybe_sealed(unlocked_, put("short", bytes_of("OVIK1"))), std::nullopt);
}

TEST_F(SealedReaders, BlobReadOpenGivesTextOfSealedDocumentsOnly) {
    EXPECT_EQ(blob_read_open(unlocked_, put_sealed("doc", "{\"name\":\"Ann\"}", key_)), "{\"name\":\"Ann\"}");
    // The literals are split because 'b' is a hex digit and would otherwise be read as part of the
    // escape before it. Invalid UTF-8 is replaced, not refused: the lone ff becomes one U+FFFD (ef
    // bf bd), and the cut-off sequence e2 82 becomes a single one, not two.
    EXPECT_EQ(blob_read_open(unlocked_, put_sealed("bad-utf8", "a\xff" "b\xe2\x82", key_)),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // Unlike file_read_maybe_sealed, this reader does not pass an unsealed file through.
    EXPECT_EQ(blob_read_open(unlocked_, put("plain.txt", bytes_of("just text"))), std::nullopt);
    EXPECT_EQ(blob_read_open(locked_, put_sealed("doc2", "x", key_)), std::nullopt);
    EXPECT_EQ(blob_read_open(wrong_, put_sealed("doc3", "x", key_)), std::nullopt);
    EXPECT_EQ(blob_read_open(unlocked_, dir_ / "missing"), std::nullopt);
}

// ---- blob_missing_error, not_found_error -----------------------------------------------

TEST(BlobMissingError, MissingFileIsTheSentenceOtherFailuresTheSystemText) {
    TempFolder dir;
    EXPECT_EQ(error_of([&] { blob_missing_error(dir / "gone.blob"); }), kMissingSentence);
    EXPECT_EQ(error_of([&] { blob_missing_error(dir.path()); }), os_error_text(EISDIR));
    // The length is given because the content holds a zero byte, at which a plain C string would
    // end. The bytes come back still sealed: this function takes no vault and only reads.
    write_file(dir / "here.blob", std::string("OVIK1\x01\0raw", 9));
    EXPECT_EQ(blob_missing_error(dir / "here.blob"), bytes_of(std::string_view("OVIK1\x01\0raw", 9)));
}

TEST(NotFoundError, OnlyTheNoRowFailureBecomesNotFound) {
    // The failure may be passed as an exception object or as an exception_ptr. Kind and id enter
    // the text only when no row was found; other errors keep their own message, so a locked
    // database is not reported as a missing card.
    EXPECT_EQ(not_found_error("card", "abc", NoRows()), "card not found: abc");
    EXPECT_EQ(not_found_error("story", "s1", std::make_exception_ptr(NoRows())), "story not found: s1");
    EXPECT_EQ(not_found_error("card", "abc", Error("database is locked")), "database is locked");
    EXPECT_EQ(not_found_error("vode", "v", std::make_exception_ptr(Error("disk I/O error"))), "disk I/O error");
}

// ---- move_file, move_dir, copy_dir -----------------------------------------------------

TEST(MoveFile, MissingSourceIsNothingToDo) {
    TempFolder dir;
    move_file(dir / "nope", dir / "target");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(MoveFile, RefusesAnExistingTargetAndMovesNothing) {
    TempFolder dir;
    write_file(dir / "src", "new");
    write_file(dir / "dst", "old");
    // A bare rename would silently replace the existing file, so the target has to be checked
    // before anything is moved.
    EXPECT_EQ(error_of([&] { move_file(dir / "src", dir / "dst"); }),
              "refusing to overwrite existing file: " + (dir / "dst"));
    EXPECT_EQ(read_file(dir / "src"), "new");
    EXPECT_EQ(read_file(dir / "dst"), "old");

    std::filesystem::create_directory(dir / "folder");  // a folder of that name counts too
    EXPECT_EQ(error_of([&] { move_file(dir / "src", dir / "folder"); }),
              "refusing to overwrite existing file: " + (dir / "folder"));
}

TEST(MoveFile, RenamesOnOneVolume) {
    TempFolder dir;
    write_file(dir / "ovik.db", "database");
    move_file(dir / "ovik.db", dir / "moved.db");
    EXPECT_FALSE(exists(dir / "ovik.db"));
    EXPECT_EQ(read_file(dir / "moved.db"), "database");
}

// /dev/shm is a tmpfs here while the test folder is on the disk: a real cross-device move.
class CrossDevice : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat a {}, b {};
        // Two paths are on the same file system when their st_dev is equal. In that case a rename
        // would succeed and the copying path would never run, so the tests are skipped and shm_
        // stays empty.
        if (::stat("/dev/shm", &a) != 0 || ::stat(disk_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "/dev/shm is missing or on the same device as the test folder";
        shm_.emplace("/dev/shm");
    }
    TempFolder disk_;
    std::optional<TempFolder> shm_;
};

TEST_F(CrossDevice, MoveFileCopiesThenDeletesTheSource) {
    const std::string src = *shm_ / "ovik.db", dst = disk_ / "ovik.db";
    const std::string content(300 * 1024, 'q');
    write_file(src, content);
    // Proves the premise first: if this rename worked, the test would say nothing about copying. A
    // refused rename leaves the source in place for move_file.
    ASSERT_NE(::rename(src.c_str(), dst.c_str()), 0);  // really refused: EXDEV
    ASSERT_EQ(errno, EXDEV);
    move_file(src, dst);
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(read_file(dst), content);
}

TEST_F(CrossDevice, MoveFileWhoseCopyBreaksOffLeavesNoPartialTarget) {
    const std::string src = *shm_ / "ovik.db", dst = disk_ / "ovik.db";
    const std::string content(300 * 1024, 'q');
    write_file(src, content);

    // A file-size limit below the source's size makes the copy fail part way (EFBIG).
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Crossing the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead and can be reported as an ordinary error.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, to 100 KiB against a source of 300 KiB. The hard limit stays
    // as it was, so the process may raise the soft one again afterwards.
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // error_of catches the failure, so the two restoring calls below are reached. Both settings
    // apply to the whole process and must be back before the second move writes the full file.
    const std::string error = error_of([&] { move_file(src, dst); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(error.empty());
    // A partial target would do more than waste space: move_file refuses an existing target, so it
    // would also block the retry below.
    EXPECT_FALSE(exists(dst));
    EXPECT_EQ(read_file(src), content);
    move_file(src, dst);  // so the next try moves it whole
    EXPECT_EQ(read_file(dst), content);
}

TEST_F(CrossDevice, MoveDirCopiesTheTreeThenDeletesTheSource) {
    const std::string src = *shm_ / "root", dst = disk_ / "root";
    std::filesystem::create_directories(src + "/blobs/deep");
    write_file(src + "/ovik.db", "db");
    write_file(src + "/blobs/deep/x.blob", "blob");
    move_dir(src, dst);
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(read_file(dst + "/ovik.db"), "db");
    EXPECT_EQ(read_file(dst + "/blobs/deep/x.blob"), "blob");
}

TEST(MoveFile, SourceThatCannotBeDeletedStaysAndTheCopyIsRemoved) {
    TempFolder dir;
    std::filesystem::create_directory(dir / "from");
    std::filesystem::create_directory(dir / "to");
    const std::string src = dir / "from/ovik.db", dst = dir / "to/ovik.db";
    write_file(src, "database");
    // With deletions refused in "from", the file cannot leave it. The guard is declared after dir
    // and so is destroyed before it.
    LockedFolder guard(dir / "from");
    if (!guard.locked()) GTEST_SKIP() << "cannot make a folder refuse deletions here";
    const std::string why = os_error_text(guard.refusal_errno());

    // The error names the source and gives the system's reason. The copy has to go, or the
    // database would exist twice with no sign of which one is current.
    EXPECT_EQ(error_of([&] { move_file(src, dst); }), src + " is in use, so it was not moved (" + why + ")");
    EXPECT_EQ(read_file(src), "database");
    EXPECT_FALSE(exists(dst));
}

TEST(MoveDir, MissingSourceIsNothingToDoAndAPlainMoveRenames) {
    TempFolder dir;
    move_dir(dir / "nope", dir / "target");
    EXPECT_TRUE(names_in(dir.path()).empty());

    std::filesystem::create_directories(dir / "a/sub");
    write_file(dir / "a/sub/f", "1");
    move_dir(dir / "a", dir / "b");
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "b/sub/f"), "1");
}

// Unlike move_file, move_dir accepts an existing target. Files of the same name are taken from the
// source (ovik.db ends as "new db"), while files found only in the target stay, also inside a
// shared subfolder such as images.
TEST(MoveDir, OntoAnExistingFolderMergesAndDeletesTheSource) {
    TempFolder dir;
    const std::string src = dir / "src", dst = dir / "dst";
    std::filesystem::create_directories(src + "/images");
    std::filesystem::create_directories(dst + "/images");
    write_file(src + "/ovik.db", "new db");
    write_file(src + "/images/a.png", "new a");
    write_file(dst + "/ovik.db", "old db");
    write_file(dst + "/images/b.png", "old b");
    write_file(dst + "/keep.txt", "keep");

    move_dir(src, dst);
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(read_file(dst + "/ovik.db"), "new db");
    EXPECT_EQ(read_file(dst + "/images/a.png"), "new a");
    EXPECT_EQ(read_file(dst + "/images/b.png"), "old b");
    EXPECT_EQ(read_file(dst + "/keep.txt"), "keep");
}

TEST(CopyDir, FollowsFolderLinksAndReportsTheFirstFailure) {
    TempFolder dir;
    std::filesystem::create_directories(dir / "real");
    write_file(dir / "real/f", "x");
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directory_symlink(dir / "real", dir / "src/link");
    copy_dir(dir / "src", dir / "out/deeper");
    // symlink_status does not follow links, so this holds only if the copy is a real folder with
    // its own files and not another link to "real".
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir / "out/deeper/link")));
    EXPECT_EQ(read_file(dir / "out/deeper/link/f"), "x");

    EXPECT_EQ(error_of([&] { copy_dir(dir / "missing", dir / "out2"); }), os_error_text(ENOENT));
    // Because links are followed, one that leads nowhere has nothing to copy and fails with ENOENT
    // instead of being skipped.
    std::filesystem::create_symlink(dir / "nowhere", dir / "src/broken");
    EXPECT_EQ(error_of([&] { copy_dir(dir / "src", dir / "out3"); }), os_error_text(ENOENT));
    // The source stays whole after a failed copy.
    EXPECT_TRUE(exists(dir / "src/link"));
}

}  // namespace
}  // namespace ovik::db
