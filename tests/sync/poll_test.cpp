// The poll reply: merging the steps of several transports and the reply's JSON, which never
// names a group key.
#include <gtest/gtest.h>

#include "sync/devices_step/poll.hpp"

using namespace ovik;

namespace {

// Apart from the device and the name built from it, each request is the same, so the device alone
// tells them apart.
sync::PollRequest request(const std::string& device) { return {device, "name-" + device, "code", "group", 7}; }

}  // namespace

TEST(Poll, MergingKeepsEachDeviceOnceAndAtMostEightRequests) {
    sync::Poll merged;
    sync::Poll first;
    for (int i = 0; i < 6; ++i) first.requests.push_back(request("d" + std::to_string(i)));
    first.approved = {"p1"};
    first.offers = {{"m1", "c1"}};
    first.denied = sync::Denial{"laptop", "m1", 5};
    first.rotation = sync::Rotation{"old", {"x"}, {"a"}};
    sync::Poll second;
    // The second step brings d3 to d8: d3 to d5 are there already, d6 and d7 fill places seven and
    // eight, and d8 is dropped.
    for (int i = 3; i < 9; ++i) second.requests.push_back(request("d" + std::to_string(i)));
    second.approved = {"p1", "p2"};
    // One offer is kept per sender: m1 stays with the code c1 it first came with, and its second
    // code is ignored.
    second.offers = {{"m1", "other"}, {"m2", "c2"}};
    second.stale = true;
    sync::poll_merge(merged, first);
    sync::poll_merge(merged, second);
    ASSERT_EQ(merged.requests.size(), 8u);
    EXPECT_EQ(merged.requests.back().device, "d7");
    EXPECT_EQ(merged.approved, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(merged.offers, (std::vector<sync::PollOffer>{{"m1", "c1"}, {"m2", "c2"}}));
    EXPECT_TRUE(merged.stale);
    EXPECT_FALSE(merged.removed);
    EXPECT_EQ(merged.denied, (sync::Denial{"laptop", "m1", 5}));  // kept: the second found none
    EXPECT_EQ(merged.rotation, std::nullopt);                     // the last step's
}

TEST(Poll, TheReplyLeavesTheOldKeyOut) {
    sync::Poll poll;
    poll.requests = {request("d1")};
    poll.offers = {{"m1", "c1"}};
    // A key of 64 equal characters is easy to search for, so the last check would find it anywhere
    // in the reply. Of the rotation only removed and acked are written.
    poll.rotation = sync::Rotation{std::string(64, 'a'), {"x"}, {"a", "b"}};
    const auto reply = sync::poll_json(poll).dump();
    EXPECT_EQ(reply,
              R"({"requests":[{"device":"d1","name":"name-d1","code":"code","group_code":"group","at":7}],"approved":[],)"
              R"("offers":[{"from":"m1","code":"c1"}],"joined":false,"removed":false,"stale":false,"denied":null,)"
              R"("rotation":{"removed":["x"],"acked":["a","b"]}})");
    EXPECT_EQ(reply.find(std::string(64, 'a')), std::string::npos);
}
