/*
 * Checks the choice, name by name, of which queued names move into a batch. walk plays the caller:
 * it offers each queued name in turn, the function appends a wished one to the batch while that
 * holds fewer than sixteen, and names answered with Keep stay queued in their old order.
 */
#include "sync/pictures/pics_take_wished.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace ovik::sync {
namespace {

// The caller's walk: every queued name front to back, taken ones leave the queue.
std::deque<std::string> walk(std::deque<std::string> queue, std::vector<std::string>& batch,
                             const std::unordered_set<std::string>& wished) {
    std::deque<std::string> kept;
    for (const auto& name : queue)
        if (sync_pics_take_wished(name, batch, wished) == PicsTake::Keep) kept.push_back(name);
    return kept;
}

TEST(SyncPicsTakeWished, WishedNamesLeaveTheQueueFirstInQueueOrder) {
    std::vector<std::string> batch;
    // wished is an unordered set, so the batch order a, c can only come from the queue.
    EXPECT_EQ(walk({"a", "b", "c"}, batch, {"c", "a"}), (std::deque<std::string>{"b"}));
    EXPECT_EQ(batch, (std::vector<std::string>{"a", "c"}));
}

TEST(SyncPicsTakeWished, NothingMovesWithAFullBatchOrNoWishes) {
    std::vector<std::string> full(16, "x");
    EXPECT_EQ(walk({"a", "b", "c"}, full, {"a"}), (std::deque<std::string>{"a", "b", "c"}));
    EXPECT_EQ(full.size(), 16u);

    std::vector<std::string> empty;
    EXPECT_EQ(walk({"a", "b"}, empty, {}), (std::deque<std::string>{"a", "b"}));
    EXPECT_TRUE(empty.empty());
}

TEST(SyncPicsTakeWished, StopsTakingAtSixteenAndComparesExactly) {
    std::deque<std::string> queue;
    std::unordered_set<std::string> wished;
    for (int i = 0; i < 20; ++i) {
        queue.push_back("p" + std::to_string(i));
        wished.insert("p" + std::to_string(i));
    }
    queue.push_back("P0");
    // One place is taken already, so 15 remain: p0 to p14 go in, and p15 to p19 stay queued
    // although they are wished.
    std::vector<std::string> batch = {"already"};
    const auto kept = walk(queue, batch, wished);
    EXPECT_EQ(batch.size(), 16u);
    EXPECT_EQ(batch.back(), "p14");
    EXPECT_EQ(kept, (std::deque<std::string>{"p15", "p16", "p17", "p18", "p19", "P0"}));
}

}  // namespace
}  // namespace ovik::sync
