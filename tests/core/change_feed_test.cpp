/*
 * Checks that a published change reaches its subscribers later, through their executor and in
 * order, and that an ended subscription gets nothing. Each test subscribes, publishes and then
 * calls deliver(), which runs the posted work on the test's own thread, so results can be read
 * without locks.
 */
#include "core/change_feed.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace ovik::core {
namespace {

using Changes = std::vector<LibraryChange>;

// The subscribers run on an io_context the test runs itself, so "not yet run" is exact.
struct Feed : ::testing::Test {
    boost::asio::io_context ctx;
    ChangeFeed feed;

    // The list is captured by reference and must outlive the delivery. The caller has to keep the
    // returned subscription, as destroying it ends the recording.
    ChangeFeed::Subscription record(Changes& into) {
        return feed.subscribe(ctx.get_executor(), [&into](const LibraryChange& c) { into.push_back(c); });
    }
    void deliver() {
        // run() leaves the context stopped once it is out of work; without the restart a second
        // deliver() would return at once and run nothing.
        ctx.restart();
        ctx.run();
    }
};

TEST_F(Feed, PostsEveryChangeInOrderAndNeverInline) {
    Changes got;
    auto sub = record(got);
    const LibraryChange card{ChangeKind::Card, "c1"};
    const LibraryChange chat{ChangeKind::Chat, "v1", ChangeOrigin::Sync};
    feed.publish(card);
    feed.publish(chat);
    EXPECT_TRUE(got.empty());  // nothing ran inside publish()
    deliver();
    EXPECT_EQ(got, (Changes{card, chat}));
}

TEST_F(Feed, AThrowingSubscriberKeepsItsFailureToItself) {
    Changes got;
    auto std_failure =
        feed.subscribe(ctx.get_executor(), [](const LibraryChange&) { throw std::runtime_error("boom"); });
    // An int is no std::exception, so catching that type alone would let this one through.
    auto other_failure = feed.subscribe(ctx.get_executor(), [](const LibraryChange&) { throw 7; });
    auto sub = record(got);
    feed.publish({ChangeKind::Tags, "c1"});
    feed.publish({ChangeKind::Tags, "c2"});
    EXPECT_NO_THROW(deliver());
    EXPECT_EQ(got, (Changes{{ChangeKind::Tags, "c1"}, {ChangeKind::Tags, "c2"}}));
}

TEST_F(Feed, AnEndedSubscriptionGetsNothingMoreEvenWhatWasPosted) {
    Changes reset_one, dropped_one, replaced_one, replacement;
    auto reset_sub = record(reset_one);
    auto replaced = record(replaced_one);
    {
        auto dropped = record(dropped_one);
        // Published while the three subscriptions are alive; each is then ended in its own way
        // before anything is delivered.
        feed.publish({ChangeKind::Card, "before"});
    }
    reset_sub.reset();
    replaced = record(replacement);  // ends the subscription it replaces
    deliver();
    EXPECT_TRUE(reset_one.empty());
    EXPECT_TRUE(dropped_one.empty());
    EXPECT_TRUE(replaced_one.empty());
    EXPECT_TRUE(replacement.empty());  // subscribed after the change

    feed.publish({ChangeKind::Card, "after"});
    deliver();
    EXPECT_EQ(replacement, (Changes{{ChangeKind::Card, "after"}}));
    EXPECT_TRUE(replaced_one.empty());
}

}  // namespace
}  // namespace ovik::core
