// A library's folder as it is opened: private modes and no stale temporaries.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library/library_folder.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

namespace {

// Above the kernel's largest process id: no process has it.
const std::string kGonePid = "4194305";
// Names carrying this process's own id have to survive, which needs the real id at run time.
const std::string kOwnPid = std::to_string(::getpid());

}  // namespace

TEST(LibraryFolder, StaleTemporaryNames) {
    // A stale name has a non-empty stem, then two all-digit fields, then exactly ".tmp" at the
    // end. "card.blob.12a.0.tmp" fails on its first number, "card.blob.12.tmp" has only one, and
    // ".12.0.tmp" has no stem.
    const std::pair<std::string, bool> cases[] = {
        {"card.blob." + kGonePid + ".0.tmp", true},
        {"vode_v.blob.77.12.tmp", true},
        {"x.img.1.2.tmp", true},
        {"card.blob." + kOwnPid + ".0.tmp", false},  // perhaps a write still under way
        {"notes.tmp", false},
        {"card.blob.12a.0.tmp", false},
        {"card.blob.12.tmp", false},
        {".12.0.tmp", false},
        {"card.blob.12.0.tmpx", false},
        {"card.blob", false},
    };
    for (const auto& [name, stale] : cases) EXPECT_EQ(library::is_stale_temp_name(name), stale) << name;
}

TEST(LibraryFolder, OpeningNarrowsModesAndRemovesStaleTemporaries) {
    test::TempDir dir;
    const std::string root = dir / "lib";
    for (const char* f : {"ovik.db", "blobs/a.blob", "images/a.img", "images/thumbs/a.webp", "folder-backups/b"})
        test::put_file(root + "/" + f, "x");
    const std::string stale[] = {root + "/blobs/a.blob." + kGonePid + ".3.tmp", root + "/ovik.db." + kGonePid + ".1.tmp",
                                 root + "/images/thumbs/a.webp." + kGonePid + ".0.tmp"};
    // Three reasons to keep a file: our own process id, a .tmp name without the two numbers, and a
    // name that has nothing to do with temporaries.
    const std::string kept[] = {root + "/blobs/a.blob." + kOwnPid + ".9.tmp", root + "/blobs/keep.tmp", root + "/notes.txt"};
    for (const auto& f : stale) test::put_file(f, "part");
    for (const auto& f : kept) test::put_file(f, "x");
    // Modes are set explicitly, after all the files are written, so the starting point doesn't
    // depend on the umask of the test run. The empty string stands for the root folder itself.
    for (const char* f : {"", "/blobs", "/images", "/images/thumbs", "/folder-backups"}) ::chmod((root + f).c_str(), 0755);
    for (const char* f : {"/ovik.db", "/blobs/a.blob", "/images/a.img", "/images/thumbs/a.webp", "/folder-backups/b"})
        ::chmod((root + f).c_str(), 0644);
    ::chmod((root + "/notes.txt").c_str(), 0644);

    library::library_folder_prepare(root);

    // 0755 without its group and other bits is 0700; likewise 0644 becomes 0600 for the files
    // below.
    for (const char* f : {"", "/blobs", "/images", "/images/thumbs", "/folder-backups"})
        EXPECT_EQ(test::mode_of(root + f), 0700u) << f;
    for (const char* f : {"/ovik.db", "/blobs/a.blob", "/images/a.img", "/images/thumbs/a.webp", "/folder-backups/b"})
        EXPECT_EQ(test::mode_of(root + f), 0600u) << f;
    EXPECT_EQ(test::mode_of(root + "/notes.txt"), 0644u);  // not the library's
    for (const auto& f : stale) EXPECT_FALSE(test::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(test::exists(f)) << f;
}

TEST(LibraryFolder, ANewLibraryIsCreatedPrivate) {
    test::TempDir dir;
    // Neither "new" nor "lib" exists yet, so the call has to create the parent as well.
    const std::string root = dir / "new/lib";
    library::library_folder_prepare(root);
    for (const char* f : {"", "/blobs", "/images"}) EXPECT_EQ(test::mode_of(root + f), 0700u) << f;
    // A mode is narrowed, never widened.
    ::chmod((root + "/blobs").c_str(), 0500);
    // The owner's write bit is missing from 0500. Masking with 0700 keeps it missing, while
    // plainly setting 0700 would give it back.
    library::library_folder_prepare(root);
    EXPECT_EQ(test::mode_of(root + "/blobs"), 0500u);
}
