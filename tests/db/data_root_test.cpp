/*
 * Checks how an account's data folder is held in memory, remembered on disk and claimed, using
 * real files in temporary folders. DataRoot keeps the current path for the running program,
 * data_dir_set and data_dir_get keep a path in a pointer file, and claim_data_root and
 * release_data_root manage a marker file in the folder that holds the account's id. Outcomes are
 * often turned into text with error_of, which gives "<no error>" for success, and the disk is then
 * read again to see what a call changed or left alone. The claim tests share a fixture for the
 * paths and the marker.
 */
#include "db/data_root.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/error.hpp"
#include "support/temp_folder.hpp"
#include "support/error_of.hpp"

namespace ovik::db {
namespace {

using test::error_of;
using test::LockedFolder;
using test::names_in;
using test::read_file;
using test::TempFolder;
using test::write_file;

// The whole text is compared, so a change of its wording in the tested code has to be made here
// too.
const char* const kClaimedByOther =
    "This folder is already used by another Qel Vevu account on this device. Choose a different data folder for this "
    "account.";

// ---- DataRoot --------------------------------------------------------------------------

TEST(DataRoot, EmptyUntilSetThenACopyOfThePath) {
    DataRoot root;
    // Reading before the first set() is an error and not an empty path; peek() is the way to ask
    // without an exception.
    EXPECT_EQ(error_of([&] { root.get(); }), "data root is not set");
    EXPECT_EQ(error_of([&] { data_root_get(root); }), "data root is not set");
    EXPECT_EQ(root.peek(), std::nullopt);
    root.set("/v/main");
    EXPECT_EQ(data_root_get(root), "/v/main");
    root.set("/v/extra");
    EXPECT_EQ(root.get(), "/v/extra");
}

TEST(DataRoot, ReadersOnOtherThreadsSeeAWholePath) {
    DataRoot root;
    root.set("/a");
    std::thread setter([&] {
        // The two paths differ in length, so a reader that met a half-done set() could see a mixed
        // text or a wrong length. The long one is also beyond the inline buffer of common
        // std::string implementations, which brings an allocation into the race.
        for (int i = 0; i < 2000; ++i) root.set(i % 2 ? "/a" : "/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string p = root.get();
        ASSERT_TRUE(p == "/a" || p == "/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb") << p;
    }
    setter.join();
}

// ---- pointer file ----------------------------------------------------------------------

TEST(DataDirGet, TrimsWhiteSpaceAndTreatsAnyFailureAsUnset) {
    TempFolder dir;
    const std::string pointer = dir / "ovik-data-dir.txt";
    const struct {
        std::string content, expected;
    } cases[] = {
        {"D:\\Vaults\\main\n", "D:\\Vaults\\main"},
        {"D:\\Vaults\\main\r\n", "D:\\Vaults\\main"},
        {"", ""},
        {"    ", ""},
        {"\t\n\r\n", ""},
        {"\xC2\xA0/home/u/My Vault\xE3\x80\x80\xE2\x80\xA8", "/home/u/My Vault"},  // NBSP, ideographic space, LS
        {"/x\xE2\x80\x8B", "/x\xE2\x80\x8B"},  // a zero-width space is not white space
        {"/bad\xFF", ""},                      // not UTF-8
    };
    for (const auto& c : cases) {
        write_file(pointer, c.content);
        // Only the ends are trimmed, so the space inside My Vault stays. A blank file and one that
        // is not UTF-8 both give the empty string, which callers read as no choice made.
        EXPECT_EQ(data_dir_get(pointer), c.expected) << c.content;
    }
    EXPECT_EQ(data_dir_get(dir / "missing.txt"), "");
    EXPECT_EQ(data_dir_get(dir.path()), "");  // a folder cannot be read as a file
}

TEST(DataDirSet, CreatesTheFolderAndWritesTheTextUnchanged) {
    TempFolder dir;
    const std::string pointer = dir / "local/vode.qel.desktop/ovik-data-dir-acc2.txt";
    data_dir_set(pointer, "  /home/u/vault \n");
    // The padding is stored as given and taken off only on reading, which is why read_file and
    // data_dir_get differ here.
    EXPECT_EQ(read_file(pointer), "  /home/u/vault \n");
    EXPECT_EQ(data_dir_get(pointer), "/home/u/vault");
    // A single name in the folder also shows that the write left no temporary file behind.
    EXPECT_EQ(names_in(dir / "local/vode.qel.desktop"), std::set<std::string>{"ovik-data-dir-acc2.txt"});

    // Setting an empty path keeps the pointer file and empties it, which then reads as unset.
    data_dir_set(pointer, "");
    EXPECT_EQ(read_file(pointer), "");
    EXPECT_EQ(data_dir_get(pointer), "");
}

// The page names its pointer file, but only one of the program's own: by its name, directly in
// the application's folder.
TEST(DataPointerCheck, OnlyThePointerNamesInTheAppFolder) {
    TempFolder app;
    const std::string folder = app.path();
    // The last entry passes because the dots are resolved before the folder is compared, although
    // this test never makes sub.
    for (const std::string& good : {folder + "/ovik-data-dir.txt", folder + "/ovik-data-dir-acc2.txt",
                                   folder + "/sub/../ovik-data-dir.txt"})
        EXPECT_EQ(error_of([&] { data_pointer_check(good, folder); }), "<no error>") << good;
    // Refused are a foreign name, an empty account suffix, a path that goes on below a pointer
    // name, a subfolder, a relative path, another folder, and a colon or backslash in the suffix.
    for (const std::string& bad : {folder + "/other.txt", folder + "/ovik-data-dir-.txt", folder + "/ovik-data-dir.txt/x",
                                  folder + "/sub/ovik-data-dir.txt", std::string("ovik-data-dir.txt"),
                                  std::string("/etc/ovik-data-dir.txt"), folder + "/ovik-data-dir-a:b.txt",
                                  folder + "/ovik-data-dir-a\\b.txt"})
        EXPECT_EQ(error_of([&] { data_pointer_check(bad, folder); }), kNotAPointerFile) << bad;
}

TEST(DataDirSet, FailuresAreSystemTextsAndKeepTheOldPointer) {
    TempFolder dir;
    write_file(dir / "file", "not a folder");
    const std::string bad_parent = error_of([&] { data_dir_set(dir / "file/sub/p.txt", "/x"); });
    // Only the form of the system's text is checked, so the test does not depend on one error
    // number.
    EXPECT_NE(bad_parent.find(" (os error "), std::string::npos) << bad_parent;

    // The pointer path names a non-empty folder: the rename fails, the folder stays.
    std::filesystem::create_directories(dir / "p.txt/inner");
    const std::string bad_rename = error_of([&] { data_dir_set(dir / "p.txt", "/x"); });
    EXPECT_NE(bad_rename.find(" (os error "), std::string::npos) << bad_rename;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "p.txt/inner"));
    // The failed rename must not leave a temporary file beside its target.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"file", "p.txt"}));
}

TEST(PathExists, FollowsLinksAndNeverFails) {
    TempFolder dir;
    write_file(dir / "f", "x");
    std::filesystem::create_symlink(dir / "f", dir / "good-link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "broken-link");
    EXPECT_TRUE(path_exists(dir.path()));
    EXPECT_TRUE(path_exists(dir / "f"));
    EXPECT_TRUE(path_exists(dir / "good-link"));
    EXPECT_FALSE(path_exists(dir / "broken-link"));
    EXPECT_FALSE(path_exists(dir / "missing"));
    // Looking below a plain file is an error for the system (ENOTDIR) and not mere absence; it has
    // to come back as false all the same.
    EXPECT_FALSE(path_exists(dir / "f/below-a-file"));
    EXPECT_FALSE(path_exists(""));
}

// ---- claim marker ----------------------------------------------------------------------

class Claim : public ::testing::Test {
protected:
    // Only names the folder. A test that needs it makes it or calls put_marker, so a first claim
    // can start from nothing.
    std::string root() const { return dir_ / "vault"; }
    std::string marker() const { return root() + "/.qelchat-vault"; }
    // Writes the marker without going through a claim, so a test can start from any content, such
    // as padding or bytes that are not UTF-8.
    void put_marker(const std::string& content) {
        std::filesystem::create_directories(root());
        write_file(marker(), content);
    }
    // Identity of the marker's file: a rewrite (atomic or not) changes the inode or the time.
    std::pair<ino_t, std::int64_t> marker_identity() const {
        struct stat st {};
        // A missing marker gives {0, 0}, so two missing ones would compare equal; the tests that
        // use this also read the content.
        if (::stat(marker().c_str(), &st) != 0) return {0, 0};
        // Seconds and nanoseconds are joined into one number, and the cast comes first so that the
        // product is worked out in 64 bits.
        return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    // GoogleTest builds a new fixture object for each test, so no marker carries over from one to
    // the next.
    TempFolder dir_;
};

TEST_F(Claim, FirstClaimCreatesTheFolderAndAMarkerHoldingExactlyTheId) {
    // The path has several levels that do not exist yet, so the claim has to make the parents too.
    const std::string deep = dir_ / "Documents/qel-vode/ann";
    claim_data_root(deep, "acc-7f3");
    EXPECT_EQ(read_file(deep + "/.qelchat-vault"), "acc-7f3");
    EXPECT_EQ(names_in(deep), std::set<std::string>{".qelchat-vault"});
}

TEST_F(Claim, RepeatByOwnerChangesNothingAndAnotherAccountIsRefused) {
    claim_data_root(root(), "abc");
    // Taken after the first claim, so that a second write of the same id would show even though
    // the content stays equal.
    const auto before = marker_identity();
    claim_data_root(root(), "abc");
    EXPECT_EQ(marker_identity(), before);
    EXPECT_EQ(error_of([&] { claim_data_root(root(), "xyz"); }), kClaimedByOther);
    EXPECT_EQ(marker_identity(), before);
    EXPECT_EQ(read_file(marker()), "abc");
}

// Only the marker's side is trimmed: a marker of abc with a line end matches the id abc, while the
// id abc with spaces around it does not match a plain abc. A blank marker names no owner, so any
// id is accepted and the file stays blank. Case counts, and a mere beginning such as ab is not a
// match.
TEST_F(Claim, ExistingMarkerIsTrimmedButTheClaimIdIsNot) {
    const struct {
        std::string marker, id;
        bool accepted;
    } cases[] = {
        {"", "anyone", true},
        {"  \t\r\n", "anyone", true},
        {"abc\n", "abc", true},
        {"abc\n", "xyz", false},
        {"  abc  ", "abc", true},
        {"abc", " abc ", false},
        {"abc", "ABC", false},
        {"abc", "ab", false},
    };
    for (const auto& c : cases) {
        put_marker(c.marker);
        const auto before = marker_identity();
        const std::string outcome = error_of([&] { claim_data_root(root(), c.id); });
        EXPECT_EQ(outcome, c.accepted ? "<no error>" : kClaimedByOther) << "marker '" << c.marker << "' id '" << c.id;
        EXPECT_EQ(read_file(marker()), c.marker);  // never rewritten
        EXPECT_EQ(marker_identity(), before);
    }
}

TEST_F(Claim, UnreadableMarkerFailsWithItsTextAndWritesNothing) {
    put_marker("ab\xFF");
    // A marker that cannot be read must not pass for an unclaimed folder, or the claim would
    // overwrite an owner's id.
    EXPECT_EQ(error_of([&] { claim_data_root(root(), "abc"); }), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(marker()), "ab\xFF");

    std::filesystem::remove(marker());
    std::filesystem::create_directory(marker());
    // A folder in the marker's place exists but cannot be read as a file, so the claim fails;
    // release takes the same state as nothing to do.
    EXPECT_EQ(error_of([&] { claim_data_root(root(), "abc"); }), os_error_text(EISDIR));

    // A root that is a file: the marker below it cannot even be looked for.
    write_file(dir_ / "plain-file", "x");
    EXPECT_EQ(error_of([&] { claim_data_root(dir_ / "plain-file", "abc"); }), os_error_text(ENOTDIR));
    EXPECT_EQ(read_file(dir_ / "plain-file"), "x");
}

// An empty root would put the marker at "/.qelchat-vault": the folder step refuses it first.
TEST_F(Claim, EmptyRootIsRefusedBeforeAnythingIsWritten) {
    // With a marker already at / the last check could not tell whether this claim had made it.
    if (path_exists("/.qelchat-vault")) GTEST_SKIP() << "this machine has a marker at /";
    EXPECT_EQ(error_of([&] { claim_data_root("", "abc"); }), os_error_text(EINVAL));
    EXPECT_FALSE(path_exists("/.qelchat-vault"));
}

// A relative root would resolve against the folder the program started in: refused, nothing
// made or removed there.
TEST_F(Claim, RelativeRootsAreRefused) {
    // Taken so that the last check looks in the very place a relative path would have led to.
    const std::filesystem::path cwd = std::filesystem::current_path();
    for (const std::string root : {"rel-root", "./rel-root", "rel/../rel-root"}) {
        EXPECT_EQ(error_of([&] { claim_data_root(root, "abc"); }), kNotAbsolute) << root;
        EXPECT_EQ(error_of([&] { release_data_root(root, "abc"); }), kNotAbsolute) << root;
    }
    // Release answers an empty root with the text for relative paths, where a claim gives the
    // system's EINVAL text.
    EXPECT_EQ(error_of([&] { release_data_root("", "abc"); }), kNotAbsolute);
    EXPECT_FALSE(path_exists((cwd / "rel-root").string()));
}

// Both sides are trimmed here, so a blank marker and a blank id are equal and the file goes. In
// the last row marker and id are the same bytes, yet the marker stays because it cannot be read as
// text.
TEST_F(Claim, ReleaseTrimsBothSidesAndDeletesOnlyTheOwnersMarker) {
    const struct {
        std::string marker, id;
        bool deleted;
    } cases[] = {
        {"abc", " abc ", true},
        {"abc\n", "abc", true},
        {" abc ", "\tabc\n", true},
        {"abc", "xyz", false},
        {"abc", "ab", false},
        {"", "", true},
        {"ab\xFF", "ab\xFF", false},  // unreadable: nothing to release
    };
    for (const auto& c : cases) {
        put_marker(c.marker);
        write_file(root() + "/ovik.db", "data");
        // Another account's marker is no error for release: every row reports success, and only
        // the file on disk shows whether it was deleted.
        EXPECT_EQ(error_of([&] { release_data_root(root(), c.id); }), "<no error>") << c.marker;
        EXPECT_EQ(path_exists(marker()), !c.deleted) << "marker '" << c.marker << "' id '" << c.id << "'";
        EXPECT_EQ(read_file(root() + "/ovik.db"), "data");  // release never touches data
    }
}

TEST_F(Claim, PaddedIdReleasesButCannotClaim) {
    put_marker("abc");
    // The claim compares the id as given and the release trims it, so the same padded id is
    // refused here and works in the next call.
    EXPECT_EQ(error_of([&] { claim_data_root(root(), "  abc "); }), kClaimedByOther);
    release_data_root(root(), "  abc ");
    EXPECT_FALSE(path_exists(marker()));
    // Unclaimed again: any account may take it now.
    claim_data_root(root(), "xyz");
    EXPECT_EQ(read_file(marker()), "xyz");
}

TEST_F(Claim, ReleaseWithoutAMarkerSucceedsAndChangesNothing) {
    release_data_root(dir_ / "never-created", "abc");
    // Release must not make the folder it is asked about.
    EXPECT_FALSE(path_exists(dir_ / "never-created"));
    std::filesystem::create_directories(root());
    release_data_root(root(), "abc");
    EXPECT_TRUE(names_in(root()).empty());
}

TEST_F(Claim, MarkerThatCannotBeDeletedIsReportedAndStays) {
    put_marker("abc");
    // The marker has to exist before the folder is locked. The guard is a local, so it is
    // destroyed before the fixture's dir_.
    LockedFolder guard(root());
    if (!guard.locked()) GTEST_SKIP() << "cannot make a folder refuse deletions here";
    EXPECT_EQ(error_of([&] { release_data_root(root(), "abc"); }), os_error_text(guard.refusal_errno()));
    EXPECT_EQ(read_file(marker()), "abc");
}

TEST_F(Claim, MarkerThatIsAFolderIsNothingToRelease) {
    // The inner folder makes a wrong deletion visible: a plain remove would fail with an error,
    // and a recursive one would take x away.
    std::filesystem::create_directories(marker() + "/x");
    EXPECT_EQ(error_of([&] { release_data_root(root(), "abc"); }), "<no error>");
    EXPECT_TRUE(std::filesystem::is_directory(marker() + "/x"));
}

}  // namespace
}  // namespace ovik::db
