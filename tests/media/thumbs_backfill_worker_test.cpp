#include "media/thumbs_backfill_worker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace ovik::media {
namespace {

// 10 keys over 3 workers: every key is made exactly once whatever the interleaving, every
// worker ends on its first index past the keys, and only keys with a thumbnail count.
TEST(ThumbsBackfillWorker, SharesTheKeysWithoutRepeats) {
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) keys.push_back("k" + std::to_string(i));
    for (int round = 0; round < 50; ++round) {
        std::atomic<std::uint64_t> next{0}, made{0};
        std::mutex m;
        std::map<std::string, int> calls;
        const ThumbRead read = [&](const std::string& key) -> std::optional<std::vector<std::uint8_t>> {
            {
                std::lock_guard lock(m);
                ++calls[key];
            }
            if (key == "k3" || key == "k7") return std::nullopt;  // not an image
            return std::vector<std::uint8_t>{1, 2, 3};
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; ++w) workers.emplace_back([&] { thumbs_backfill_worker(next, keys, made, read); });
        for (auto& t : workers) t.join();
        ASSERT_EQ(calls.size(), keys.size());
        for (const auto& [key, n] : calls) ASSERT_EQ(n, 1) << key;
        EXPECT_EQ(made.load(), 8u);
        EXPECT_EQ(next.load(), keys.size() + 3);  // one index past the end per worker
    }
}

TEST(ThumbsBackfillWorker, NoKeysNoWork) {
    std::atomic<std::uint64_t> next{0}, made{0};
    int calls = 0;
    thumbs_backfill_worker(next, {}, made, [&](const std::string&) {
        ++calls;
        return std::optional<std::vector<std::uint8_t>>();
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(made.load(), 0u);
    EXPECT_EQ(next.load(), 1u);
}

}  // namespace
}  // namespace ovik::media
