/*
 * Drives commands through real WebSocket connections to check that a blocked synchronous command
 * delays other synchronous commands and nothing else. The fixture connects a command table and a
 * state registry to a dispatcher, and the shell passes each invocation to that dispatcher. The
 * gate is shared between the command bodies and the test's thread: the slow body reports that it
 * has entered and then waits for release. The shell is stopped and destroyed before the runtime is
 * shut down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "support/bridge_client.hpp"

using namespace ovik;
using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;

namespace {

// A slow synchronous body holds the main strand until the test lets it go (30 s at most).
struct Gate {
    static constexpr std::string_view state_key = "gate";
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, finished = false;
    // Atomic because they change outside m. Bodies that never overlap leave the second at 0.
    std::atomic<int> sync_running{0}, sync_overlaps{0};
    std::vector<std::string> sync_order;

    void enter_sync(const std::string& name) {
        // A previous value other than 0 means another synchronous body is still between enter and
        // leave.
        if (sync_running.fetch_add(1) != 0) ++sync_overlaps;
        std::lock_guard lock(m);
        sync_order.push_back(name);
    }
    void leave_sync() { sync_running.fetch_sub(1); }
};

// Members are destroyed in reverse order, so what the dispatcher and the shell refer to is
// declared before them.
struct BridgeOnRuntime : ::testing::Test {
    // One I/O thread: a body blocking it would stall every socket.
    core::Runtime runtime{{.io_threads = 1, .blocking_threads = 4}};
    ipc::CommandTable table;
    ipc::StateRegistry states;
    Gate gate;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    std::unique_ptr<platform::HeadlessShell> shell;
    std::thread loop;

    void SetUp() override {
        states.manage(gate);
        table.sync("test_slow_sync", [](Gate& g) {
            // Must come before the lock below: enter_sync takes the same mutex, which is not
            // recursive.
            g.enter_sync("slow");
            std::unique_lock lock(g.m);
            g.entered = true;
            g.cv.notify_all();
            // Waiting gives up the mutex, so the test can read the flags and call release().
            g.cv.wait_for(lock, 30s, [&] { return g.released; });
            g.finished = true;
            lock.unlock();
            g.leave_sync();
            return true;
        });
        // The Gate comes from the state registry, so only "name" is listed as an argument.
        table.sync("test_quick_sync", [](Gate& g, std::string name) {
            g.enter_sync(name);
            g.leave_sync();
            return name;
        }, {"name"});
        table.async("test_quick_value", [](std::string text) { return text; }, {"text"});
        table.async("test_quick_coro", [](std::int64_t ms) -> core::Task<std::int64_t> {
            // The timer suspends the coroutine and leaves its thread free; a sleep would hold up
            // the single I/O thread.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return ms;
        }, {"ms"});
        dispatcher = std::make_unique<ipc::Dispatcher>(table, states, runtime);
        shell = std::make_unique<platform::HeadlessShell>(platform::HeadlessOptions{}, runtime);
        shell->set_invoke_handler([this](ipc::Invocation inv) { return dispatcher->dispatch(std::move(inv)); });
        shell->start();
        shell->create_window({"main", "Qel Vevu", "index.html", 1100, 740, true, {}, {}, {720, 480}});
        loop = std::thread([this] { shell->run(); });
    }

    void TearDown() override {
        // Frees a slow body still waiting after a failed check; otherwise the stop could wait out
        // its 30 s.
        release();
        shell->exit(0);
        loop.join();
        shell.reset();
        runtime.shutdown();
    }

    void wait_entered() {
        std::unique_lock lock(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.entered; }));
    }
    void release() {
        std::lock_guard lock(gate.m);
        gate.released = true;
        gate.cv.notify_all();
    }
    bool slow_still_running() {
        std::lock_guard lock(gate.m);
        return gate.entered && !gate.finished;
    }
};

TEST_F(BridgeOnRuntime, ABlockedSynchronousBodyHoldsUpNoSocketAndNoOtherKindOfCommand) {
    auto main = BridgeClient::ipc(shell->port(), shell->token(), "main");
    auto other = BridgeClient::ipc(shell->port(), shell->token(), "popout-settings");
    // Returns without waiting for the answer, which is collected by this id after the release.
    const auto slow = main->send_invoke("test_slow_sync");
    wait_entered();

    // While the body blocks: pings, asynchronous bodies (both kinds) and another window's calls
    // are all answered, each well before the body's 2 s are up.
    EXPECT_TRUE(main->ping(1s));
    EXPECT_TRUE(other->ping(1s));
    EXPECT_TRUE(slow_still_running());
    EXPECT_EQ(main->invoke("test_quick_value", {{"text", "a"}}, 1s).value, "a");
    EXPECT_EQ(main->invoke("test_quick_coro", {{"ms", 5}}, 1s).value, 5);
    EXPECT_EQ(other->invoke("test_quick_value", {{"text", "b"}}, 1s).value, "b");
    EXPECT_EQ(other->invoke("test_quick_coro", {{"ms", 1}}, 1s).value, 1);
    // Asked again after the replies, to prove that they came while the body was still blocked.
    EXPECT_TRUE(slow_still_running());

    // Synchronous bodies wait their turn, one at a time, in arrival order (one connection's
    // calls arrive in the order sent; two connections' have no order between them).
    const auto first = other->send_invoke("test_quick_sync", {{"name", "first"}});
    const auto second = other->send_invoke("test_quick_sync", {{"name", "second"}});
    // Gives both calls time to arrive and to overlap the slow body, if anything let them.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(slow_still_running());
    release();
    EXPECT_TRUE(main->wait_reply(slow, 5s).ok);
    EXPECT_EQ(other->wait_reply(first, 5s).value, "first");
    EXPECT_EQ(other->wait_reply(second, 5s).value, "second");
    std::lock_guard lock(gate.m);
    // "slow" is first because wait_entered() returned before the others were sent.
    EXPECT_EQ(gate.sync_order, (std::vector<std::string>{"slow", "first", "second"}));
    EXPECT_EQ(gate.sync_overlaps.load(), 0);
}

}  // namespace
