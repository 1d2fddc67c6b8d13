// The pending tiles and their backfill on the runtime's blocking pool.
#include "media/thumbs_backfill.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/use_future.hpp>

#include "core/atomic_write.hpp"
#include "media/picture_fixtures.hpp"
#include "support/temp_folder.hpp"

namespace ovik::media {
namespace {

namespace fs = std::filesystem;

// These tests pin how many workers a backfill uses, which pictures in a folder count as pending,
// and what a run leaves behind. A folder is filled with pictures and marker files, counted,
// backfilled through a coroutine on a real runtime, then counted again. The second count and
// second run show that finished work is not repeated.
TEST(ThumbsBackfill, WorkerCounts) {
    struct Case {
        unsigned processors;
        std::size_t pending;
        unsigned workers;
    };
    // The rows fit two processors left free, with at least 1 worker, at most 16 and no more than
    // the pending pictures. So 18 processors allow 16, cut to 10 by the pending count, and 0
    // processors must not wrap below zero.
    for (const auto& c : std::vector<Case>{{4, 10, 2}, {64, 100, 16}, {64, 1, 1}, {2, 10, 1}, {1, 10, 1}, {0, 10, 1},
                                           {3, 10, 1}, {18, 10, 10}})
        EXPECT_EQ(thumbs_backfill_workers(c.processors, c.pending), c.workers) << c.processors << "/" << c.pending;
}

TEST(ThumbsBackfill, BuildsWhatIsPending) {
    test::TempFolder dir;
    const std::string folder = dir / "images";
    fs::create_directories(folder);
    auto put = [&](const std::string& name, const test::Bytes& bytes) {
        core::write_atomic(folder + "/" + name, std::span<const std::uint8_t>(bytes));
    };
    for (int i = 0; i < 5; ++i) put("p" + std::to_string(i) + ".img", test::make_png(test::solid(8, 8, 1, 2, 3)));
    put("broken.img", test::bytes_of("not a picture"));
    put("done.img", test::make_png(test::solid(8, 8, 1, 2, 3)));
    put("done.thumb", test::bytes_of("t"));
    put("marked.img", test::bytes_of("x"));
    put("marked.nothumb", {});
    put("anim.img", test::make_png(test::solid(8, 8, 1, 2, 3)));
    put("anim.athumb", test::bytes_of("a"));  // an animated tile does not count
    put(".img", test::bytes_of("x"));
    ImagesDir images;
    images.set(folder);
    // Pending are p0 to p4, broken and anim. The files done and marked have their markers, and
    // .img has no name before the extension.
    EXPECT_EQ(thumbs_pending_count(images), 7);

    vault::Vault vault;
    vault.install(test::test_key());
    core::Runtime rt(core::RuntimeOptions{.io_threads = 1, .blocking_threads = 4});
    auto run = [&] {
        // get() blocks the test thread while the coroutine runs on the io thread, and rethrows
        // what it throws.
        return boost::asio::co_spawn(rt.io_executor(), thumbs_backfill(rt, images, vault),
                                     boost::asio::use_future).get();
    };
    // Seven were pending, but broken.img yields no tile and gets a .nothumb marker, which also
    // keeps it out of later counts.
    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(fs::exists(folder + "/broken.nothumb"));
    EXPECT_EQ(thumbs_pending_count(images), 0);
    EXPECT_EQ(run(), 0);

    ImagesDir unset;
    // A folder that was never set is an error, unlike one that is set but can't be read, which
    // counts as 0.
    EXPECT_THROW(thumbs_pending_count(unset), Error);
    rt.shutdown();
}

TEST(ThumbsBackfill, UnreadableFolderCountsAsEmpty) {
    ImagesDir images;
    images.set("/nonexistent/images");
    EXPECT_EQ(thumbs_pending_count(images), 0);
}

}  // namespace
}  // namespace ovik::media
