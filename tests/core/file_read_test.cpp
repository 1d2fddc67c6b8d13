// Reading files whose paths came from outside, and the file names ids give.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/id_file_name.hpp"
#include "core/open_no_links.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

// Each row pairs a path with the code it must give: zero for success, an errno value, or one of
// the reader's own codes. The limit passed below is 100 bytes.
TEST(SmallFileRead, OnlyARegularFileWithinItsSizeIsRead) {
    test::TempDir dir;
    test::put_file(dir / "ok", "hello");
    // One byte over the limit of 100, so the size check is tried right at its edge.
    test::put_file(dir / "big", std::string(101, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for one
    // The link points at a file that reads well by itself, so ELOOP can only come from the link.
    std::filesystem::create_symlink(dir / "ok", dir / "link");
    std::filesystem::create_directory(dir / "folder");

    const struct {
        std::string path;
        int code;
    } cases[] = {
        {dir / "ok", 0},
        {dir / "big", core::kFileTooLarge},
        {dir / "fifo", core::kNotRegularFile},
        {"/dev/zero", core::kNotRegularFile},  // would be read until memory runs out
        {dir / "link", ELOOP},
        {dir / "folder", EISDIR},
        {dir / "missing", ENOENT},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        EXPECT_EQ(core::read_small_file_errno(c.path, out, 100), c.code) << c.path;
        if (c.code == 0) {
            EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
        }
    }
    // The reader's own codes have texts of their own, while an errno value gets the system's text.
    EXPECT_EQ(core::read_error_text(core::kNotRegularFile), "not a regular file");
    EXPECT_EQ(core::read_error_text(core::kFileTooLarge), "file is too large");
    EXPECT_EQ(core::read_error_text(ENOENT), os_error_text(ENOENT));
}

TEST(WholeFileRead, BothBuffersHoldTheFileWhateverItsLength) {
    test::TempDir dir;
    std::string big;
    // The numbers run on without repeating, so a block lost, doubled or swapped would show. The
    // loop stops at 204812 bytes, which is 12 past 50 pages of 4096, so the last read is a partial
    // one.
    for (int i = 0; big.size() < 200 * 1024 + 7; ++i) big += std::to_string(i) + ",";
    for (const std::string& content : {std::string(), std::string("x"), big}) {
        test::put_file(dir / "f", content);
        std::vector<std::uint8_t> plain;
        core::ByteBuffer unfilled;
        ASSERT_EQ(core::read_file_errno(dir / "f", plain), 0);
        ASSERT_EQ(core::read_file_errno(dir / "f", unfilled), 0);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), content);
        EXPECT_EQ(std::string(unfilled.begin(), unfilled.end()), content);
    }
    // A file the system gives no length for is read to its end.
    std::vector<std::uint8_t> status;
    // The kernel reports a size of 0 for this file, so a reader that trusted the size would return
    // nothing.
    ASSERT_EQ(core::read_file_errno("/proc/self/status", status), 0);
    EXPECT_NE(std::string(status.begin(), status.end()).find("Name:"), std::string::npos);
    core::ByteBuffer none;
    EXPECT_EQ(core::read_file_errno(dir / "missing", none), ENOENT);
}

TEST(IdFileName, SeparatorsBecomeUnderscoresAndNulIsRefused) {
    const std::pair<std::string, std::string> kept[] = {
        {"plain", "plain"}, {"a/b\\c:d", "a_b_c_d"}, {"", ""}, {"..", ".."}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}};
    for (const auto& [id, name] : kept) EXPECT_EQ(core::id_file_name(id, "refused"), name) << id;
    // The lengths are given because a string built from a bare literal would end at the first NUL.
    // The three ids hold it in the middle, alone, and after one letter.
    for (const std::string& id : {std::string("v.blob\0zz", 9), std::string("\0", 1), std::string("v\0x", 3)}) {
        try {
            core::id_file_name(id, "That chat id is not allowed.");
            // Records the failure without leaving the loop, so the other ids are still tried.
            ADD_FAILURE() << "accepted an id with a NUL";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "That chat id is not allowed.");
        }
    }
}

// A link anywhere along the path stops the open; so does a relative path or a "..".
TEST(OpenNoLinks, FollowsNoLinkAlongThePath) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "real/sub");
    test::put_file(dir / "real/sub/f", "x");
    // One link stands for a folder in the middle of a path, the other for the file at its end;
    // they fail with different codes.
    std::filesystem::create_symlink(dir / "real", dir / "via");
    std::filesystem::create_symlink(dir / "real/sub/f", dir / "real/sub/flink");
    EXPECT_TRUE(core::open_no_links(dir / "real/sub/f", O_RDONLY));
    // A "." and a doubled slash lead to no other folder, so they are accepted, unlike "..".
    EXPECT_TRUE(core::open_no_links(dir / "real/./sub//f", O_RDONLY));
    const struct {
        std::string path;
        int code;
    } refused[] = {
        {dir / "via/sub/f", ENOTDIR},
        {dir / "real/sub/flink", ELOOP},
        {dir / "real/sub/../sub/f", EINVAL},
        {"real/sub/f", EINVAL},
        {dir / "real/sub/missing", ENOENT},
    };
    for (const auto& c : refused) {
        // Cleared so that a code left by the row before cannot pass for this one's.
        errno = 0;
        EXPECT_FALSE(core::open_no_links(c.path, O_RDONLY)) << c.path;
        EXPECT_EQ(errno, c.code) << c.path;
    }
    // A folder: made where missing, but never through a link.
    EXPECT_TRUE(core::open_folder_no_links(dir / "real/new/deeper", true));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "real/new/deeper"));
    EXPECT_FALSE(core::open_folder_no_links(dir / "via/made", true));
    // The link leads to real, so a folder made through it would have appeared here.
    EXPECT_FALSE(std::filesystem::exists(dir / "real/made"));
    EXPECT_FALSE(core::open_folder_no_links(dir / "real/absent", false));
}

TEST(OpenNoLinks, FoldersBelowAnOpenFolderFollowNoLink) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "top/real");
    std::filesystem::create_directory_symlink(dir / "top/real", dir / "top/via");
    const core::UniqueFd top = core::open_folder_no_links(dir / "top", false);
    ASSERT_TRUE(top);
    // The first folder exists and the other two do not, so one call both enters and makes folders.
    const std::vector<std::string> made{"real", "a", "b"};
    EXPECT_TRUE(core::open_folder_below(top.get(), made, true));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "top/real/a/b"));
    // With no names there is nothing to walk, and the call still succeeds.
    EXPECT_TRUE(core::open_folder_below(top.get(), {}, false));
    const std::vector<std::string> refused[] = {{"via", "x"}, {"via"}, {"real", ".."}, {"."}, {""}, {"real/a"}, {"real", "absent"}};
    for (const auto& names : refused) {
        // Creation is asked for on each row but the one ending in "absent", which is a valid name
        // and would simply be made.
        EXPECT_FALSE(core::open_folder_below(top.get(), names, names.back() != "absent")) << names.back();
        EXPECT_FALSE(core::open_folder_below(top.get(), names, false)) << names.back();
    }
    // The row with "via" and "x" would have made this folder had the link been followed.
    EXPECT_FALSE(std::filesystem::exists(dir / "top/real/x"));
}

// The temporary file and the rename stay inside the folder the descriptor holds.
TEST(WriteAtomicAt, ReplacesInsideTheOpenFolder) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    const core::UniqueFd folder = core::open_folder_no_links(dir / "a", false);
    ASSERT_TRUE(folder);
    // The descriptor stays with the folder under its new name, and a fresh folder takes the old
    // path. A write that went by path would land in the fresh one.
    std::filesystem::rename(dir / "a", dir / "moved");
    std::filesystem::create_directories(dir / "a");
    core::write_atomic_at(folder.get(), "f.txt", std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3));
    EXPECT_EQ(test::read_file(dir / "moved/f.txt"), "new");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "a"));
    // A single entry means the temporary file did not stay behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "moved"), {}), 1);
}
