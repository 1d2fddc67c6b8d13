// A 300 MB picture through the export and the restore: the resident size grows by the one item
// being handled (sealed and opened), never by the archive as well.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/restore_support.hpp"
#include "core/heap_bounds.hpp"
#include "media/image_store.hpp"
#include "support/peak_rss.hpp"

namespace ovik::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPicture = 300u << 20;

TEST(BackupMemory, A300MbPictureKeepsTheResidentSizeBounded) {
    core::bound_heap_growth();  // as the program does at start
    test::RestoreAccount a;
    const std::string key = "big";
    const std::string stored = media::image_key_dir(a.images, key) + "/" + media::image_file_stem(key) + ".img";
    {
        auto conn = a.db.lock();
        test::add_card(*conn, a.v.vault, a.main(), "c1", "Card");
        test::add_chat(*conn, a.v.vault, a.main(), "v1", "c1",
                       {{"messages", {{{"role", "user"}, {"images", {{{"key", key}, {"mime", "image/png"}}}}}}}});
        const auto sealed = vault::seal_with_vault_key(a.v.vault, std::vector<std::uint8_t>(kPicture, 0x5a));
        fs::create_directories(fs::path(stored).parent_path());
        core::write_atomic(stored, std::span<const std::uint8_t>(sealed));
    }
    const double picture_kib = static_cast<double>(kPicture) / 1024;

    // Each side holds at most the sealed and the opened picture at once; one copy more (the
    // archive kept in memory, or the entry copied on its way to the file) passes the bound.
    ASSERT_TRUE(test::reset_peak_rss());
    const long before_export = test::rss_kib();
    const auto exported = backup_export(a.states(), a.to_dir());
    const double export_growth = static_cast<double>(test::peak_rss_kib() - before_export) / picture_kib;
    EXPECT_TRUE(exported.skipped.empty());
    EXPECT_GT(exported.size, kPicture);
    EXPECT_LE(export_growth, 2.5) << "export peak over the start, in pictures";

    {
        test::RestoreAccount target;
        ASSERT_TRUE(test::reset_peak_rss());
        const long before_restore = test::rss_kib();
        const auto restored = target.restore(exported.path);
        const double restore_growth = static_cast<double>(test::peak_rss_kib() - before_restore) / picture_kib;
        EXPECT_EQ(restored.images, 1u);
        EXPECT_GT(fs::file_size(media::image_key_dir(target.images, key) + "/" + media::image_file_stem(key) + ".img"),
                  kPicture);
        EXPECT_LE(restore_growth, 2.5) << "restore peak over the start, in pictures";
    }
    fs::remove(exported.path);
}

}  // namespace
}  // namespace ovik::backup
