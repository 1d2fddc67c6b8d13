// The one stop handle of every listener: its two halves run on its strand in order, once the
// owner stops it (the cut after the grace) or the runtime shuts down (the accept signal, then
// the stop signal), and "closed" completes only after the listening half ran.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_listener.hpp"
#include "core/runtime.hpp"

namespace ovik::core {
namespace {

struct Steps {
    std::mutex mu;
    std::vector<std::string> seen;
    std::promise<void> cancelled;
    bool cancel_seen = false;
    void add(const std::string& s) {
        std::lock_guard lock(mu);
        seen.push_back(s);
        if (s == "cancel" && !cancel_seen) {
            cancel_seen = true;
            cancelled.set_value();
        }
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return seen;
    }
};

std::shared_ptr<ListenerHandle> handle_of(Runtime& rt, const std::shared_ptr<Steps>& steps) {
    auto h = std::make_shared<ListenerHandle>(rt, ListenerOptions{.name = "test"});
    h->set_stop(
        rt.make_strand(), [steps] { steps->add("stop accepting"); }, [steps] { steps->add("cancel"); });
    return h;
}

TEST(ListenerHandle, StopsInTheRuntimesOrderAndOnlyOnce) {
    const std::vector<std::string> in_order{"stop accepting", "cancel"};
    {
        // The owner's stop: the listening half at once, the cut after the grace.
        Runtime rt;
        auto steps = std::make_shared<Steps>();
        auto h = handle_of(rt, steps);
        auto cancelled = steps->cancelled.get_future();
        h->shutdown(std::chrono::milliseconds(50));
        rt.wait(h->listener_closed());
        EXPECT_TRUE(h->closing());
        EXPECT_EQ(steps->taken(), std::vector<std::string>{"stop accepting"});
        cancelled.wait();
        EXPECT_EQ(steps->taken(), in_order);
        h->shutdown(std::chrono::milliseconds(0));  // a later stop changes nothing
        rt.shutdown();
        EXPECT_EQ(steps->taken(), in_order);
    }
    {
        // The runtime's shutdown alone: what the listener started (here a task waiting on a
        // timer) ends with the cancel, and the drain waits for it.
        Runtime rt;
        auto steps = std::make_shared<Steps>();
        auto strand = rt.make_strand();
        auto timer = std::make_shared<boost::asio::steady_timer>(strand, std::chrono::hours(1));
        auto h = std::make_shared<ListenerHandle>(rt, ListenerOptions{.name = "test"});
        h->set_stop(
            strand, [steps] { steps->add("stop accepting"); },
            [steps, timer] {
                steps->add("cancel");
                timer->cancel();
            });
        rt.spawn_on(strand, "test listener", [](std::shared_ptr<Steps> s, std::shared_ptr<boost::asio::steady_timer> t) -> Task<void> {
            boost::system::error_code ec;
            co_await t->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            s->add("drained");
        }(steps, timer));
        EXPECT_EQ(rt.shutdown(), 0u);
        EXPECT_EQ(steps->taken(), (std::vector<std::string>{"stop accepting", "cancel", "drained"}));
        EXPECT_TRUE(h->cutting());
    }
}

}  // namespace
}  // namespace ovik::core
