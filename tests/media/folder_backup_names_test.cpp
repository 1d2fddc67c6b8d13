/*
 * Runs a table of file names through folder_backup_name_parse and checks which count as earlier
 * backups and which two numbers each yields. A name without a second number gets 1 for it. The
 * test creates no files; only the names matter.
 */
#include "media/folder_backup_names.hpp"

#include <gtest/gtest.h>

namespace ovik::media {
namespace {

TEST(FolderBackupNameParse, ReadsEarlierBackupsAndPassesOverTheRest) {
    const std::filesystem::path folder = "/data/folder-backups";
    // Passed to every call: this name is well formed, yet it must be passed over, while its
    // neighbour ending in -1 is read.
    const std::string just_written = "folders-1700000000-2.zcfolders";
    struct Case {
        const char* name;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> ab;
    };
    // The value is limited, not the digit count: a long run of zeros before 1 reads as 1.
    // 18446744073709551615 is the largest 64-bit number, and one more is refused in either
    // position instead of wrapping round.
    const Case cases[] = {
        {"folders-5.zcfolders", {{5, 1}}},
        {"folders-05-3.zcfolders", {{5, 3}}},
        {"folders-0-0.zcfolders", {{0, 0}}},
        {"folders-18446744073709551615-18446744073709551615.zcfolders",
         {{18446744073709551615ull, 18446744073709551615ull}}},
        {"folders-00000000000000000000000000001.zcfolders", {{1, 1}}},
        {"folders-1700000000-1.zcfolders", {{1700000000, 1}}},
        {"folders-.zcfolders", std::nullopt},
        {"folders-12-.zcfolders", std::nullopt},
        {"folders--3.zcfolders", std::nullopt},
        {"folders-1-2-3.zcfolders", std::nullopt},
        {"folders-+5.zcfolders", std::nullopt},
        {"folders- 5.zcfolders", std::nullopt},
        {"folders-5x.zcfolders", std::nullopt},
        {"Folders-1.zcfolders", std::nullopt},
        {"folders-1.ZCFOLDERS", std::nullopt},
        {"folders-1.zcfolders.tmp", std::nullopt},
        {"folders-18446744073709551616.zcfolders", std::nullopt},
        {"folders-1-18446744073709551616.zcfolders", std::nullopt},
        {"folders-1700000000-2.zcfolders", std::nullopt},  // the backup just written
        {"folders.zcfolders", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = folder_backup_name_parse(folder / c.name, just_written);
        if (!c.ab) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->a, c.ab->first) << c.name;
        EXPECT_EQ(got->b, c.ab->second) << c.name;
        EXPECT_EQ(got->path, folder / c.name);
    }
}

}  // namespace
}  // namespace ovik::media
