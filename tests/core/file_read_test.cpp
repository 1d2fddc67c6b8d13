// Reading files whose paths came from outside, and the file names ids give.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/id_file_name.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

TEST(SmallFileRead, OnlyARegularFileWithinItsSizeIsRead) {
    test::TempDir dir;
    test::put_file(dir / "ok", "hello");
    test::put_file(dir / "big", std::string(101, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for one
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
    EXPECT_EQ(core::read_error_text(core::kNotRegularFile), "not a regular file");
    EXPECT_EQ(core::read_error_text(core::kFileTooLarge), "file is too large");
    EXPECT_EQ(core::read_error_text(ENOENT), os_error_text(ENOENT));
}

TEST(IdFileName, SeparatorsBecomeUnderscoresAndNulIsRefused) {
    const std::pair<std::string, std::string> kept[] = {
        {"plain", "plain"}, {"a/b\\c:d", "a_b_c_d"}, {"", ""}, {"..", ".."}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}};
    for (const auto& [id, name] : kept) EXPECT_EQ(core::id_file_name(id, "refused"), name) << id;
    for (const std::string& id : {std::string("v.blob\0zz", 9), std::string("\0", 1), std::string("v\0x", 3)}) {
        try {
            core::id_file_name(id, "That chat id is not allowed.");
            ADD_FAILURE() << "accepted an id with a NUL";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "That chat id is not allowed.");
        }
    }
}
