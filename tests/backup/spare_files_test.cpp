// A synced batch writes the first file of a folder into the spare the batch before it left
// there, and leaves a new one; a spare that is not the empty private file made here is never
// written into; a start tidies away the spare of a process that has ended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "backup/archive_memory.hpp"
#include "backup/restore_support.hpp"
#include "backup/restore_worker.hpp"
#include "backup/spare_files.hpp"
#include "library/library_folder.hpp"
#include "support/temp_folder.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;

// Two apply() calls on one object stand for two batches of the same process over one blobs folder,
// which is how the spare left by the first becomes the file of the second.
struct Batches : test::RestoreAccount {
    // A sync batch of card c1 named `name`, committed straight into the library.
    void apply(const std::string& name) {
        // The reader below gets a pointer and a length into this string, so it is declared first
        // and outlives the reader.
        const std::string bytes = archive_build_memory(
            {{"cards/0.json", test::card_record("c1", name)},
             {"manifest.json", R"({"ovik_backup":2,"sync":true,"folders":[],"folder_items":[],"sync_settings":{},"images":{}})"}});
        const ArchiveReader zip(bytes.data(), bytes.size());
        const std::atomic<bool> never{false};
        const JobContext ctx{main(), main() + "/images", db, v.vault, never, {}};
        restore_stage_sync(ctx, zip, {}, &images);
    }
    std::string blobs() { return main() + "/blobs"; }
    // Spelled out here instead of asked of the code under test, so a change of naming shows as a
    // failure. Process 4321 gives spare.4321.0.tmp.
    std::string spare_name() { return "spare." + std::to_string(::getpid()) + ".0.tmp"; }
    std::string spare() { return blobs() + "/" + spare_name(); }
    // Read from the row at each call, because a batch can point the card at another file; a path
    // kept from before a second apply() would be out of date.
    std::string card_file() { return text("SELECT blob_path FROM cards WHERE id='c1'"); }
    // The card's file and this process's spare, and nothing else.
    std::vector<std::string> expected_names() {
        std::vector<std::string> names{fs::path(card_file()).filename().string(), spare_name()};
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(blobs())) out.push_back(e.path().filename().string());
        // A folder is listed in no set order, so this list and the expected one are both sorted
        // before they are compared. A blob left over from a replaced card would make the two
        // differ.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Uses lstat, so a link is reported as a link and not as the file it leads to. If the path is
// missing, the failure is recorded and a zeroed struct comes back, so the test goes on.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are out before
// the mode is set. The mode becomes exactly 0600, whatever the umask gave.
void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SpareFiles, ABatchWritesIntoTheSpareTheOneBeforeLeftAndLeavesANewOne) {
    Batches a;
    a.apply("Ann");
    ASSERT_TRUE(fs::exists(a.spare()));
    // Taken before the second batch: the inode number follows the file through a rename, while the
    // name is soon used again by the new spare.
    const struct stat first = stat_of(a.spare());
    EXPECT_EQ(first.st_size, 0);
    EXPECT_EQ(first.st_mode & 07777, 0600u);

    a.apply("Bea");
    EXPECT_EQ(a.blob_doc_name(a.card_file()), "Bea");
    EXPECT_EQ(stat_of(a.card_file()).st_ino, first.st_ino);  // the card's file is the spare
    const struct stat next = stat_of(a.spare());
    // The first inode is still held by the card's file, so its number cannot have been given to a
    // new file and the comparison is sound.
    EXPECT_NE(next.st_ino, first.st_ino);
    EXPECT_EQ(next.st_size, 0);
    EXPECT_EQ(a.names(), a.expected_names());
}

TEST(SpareFiles, ASpareThatIsNotTheEmptyPrivateFileMadeHereIsNotWrittenInto) {
    // The cases differ from an empty private file in type, link count, size and mode. The hard
    // link also brings the four bytes of "keep" with it.
    const struct {
        const char* name;
        std::function<void(const std::string& spare, const std::string& outside)> make;
    } cases[] = {
        {"a link to another file", [](const std::string& spare, const std::string& outside) { fs::create_symlink(outside, spare); }},
        {"another name of another file",
         [](const std::string& spare, const std::string& outside) { fs::create_hard_link(outside, spare); }},
        {"a file with bytes in it", [](const std::string& spare, const std::string&) { put(spare, std::string(4096, 'x')); }},
        {"a file others may read",
         [](const std::string& spare, const std::string&) {
             put(spare, "");
             // Adding keeps the 0600 that put() set and gives 0644; without the add option the
             // mode would be replaced and become 0044.
             fs::permissions(spare, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Batches a;
        const std::string outside = a.main() + "/outside";
        put(outside, "keep");
        // The folder has to exist before the batch does, so that the planted file is already
        // waiting under the spare's name.
        fs::create_directories(a.blobs());
        c.make(a.spare(), outside);
        a.apply("Ann");
        // Writing through either kind of link would have changed these bytes.
        EXPECT_EQ(read(outside), "keep");
        EXPECT_EQ(a.blob_doc_name(a.card_file()), "Ann");
        EXPECT_EQ(stat_of(a.card_file()).st_mode & 07777, 0600u);
        EXPECT_EQ(a.names(), a.expected_names());
        const struct stat spare = stat_of(a.spare());
        EXPECT_TRUE(S_ISREG(spare.st_mode));
        EXPECT_EQ(spare.st_size, 0);
        EXPECT_EQ(spare.st_nlink, 1u);
        EXPECT_EQ(spare.st_mode & 07777, 0600u);
    }
}

TEST(SpareFiles, AStartTidiesAwayTheSpareOfAProcessThatEnded) {
    test::TempFolder root;
    fs::create_directories(root / "blobs");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child makes the spare under its own process id and leaves by _exit, so it neither
        // runs the rest of the test nor destroys its copy of `root`, whose folder the parent still
        // uses.
        spare_files_make({root / "blobs"});
        ::_exit(0);
    }
    int status = 0;
    // An ended child keeps its process id until it is waited for; after this the id no longer
    // belongs to it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string left = root / ("blobs/spare." + std::to_string(pid) + ".0.tmp");
    // Without this check the last expectation would also pass if the child had made no spare.
    ASSERT_TRUE(fs::exists(left));
    library::library_folder_prepare(root.path());
    EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace ovik::backup
