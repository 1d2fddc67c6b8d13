#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

using namespace ovik;
using namespace std::chrono_literals;

namespace {

TEST(RuntimeShutdown, StopsAcceptingCancelsDrainsAndJoinsInThatOrder) {
    core::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    std::mutex m;
    std::vector<std::string> steps;
    auto note = [&](std::string s) {
        std::lock_guard lock(m);
        steps.push_back(std::move(s));
    };
    // Accepting stops before anything is cancelled.
    std::stop_callback on_accept(rt.accept_token(), [&] { note(rt.stopping() ? "accept after cancel" : "accept"); });
    // A long wait that ends on the root signal, and a blocking job that ends by itself.
    rt.spawn("long wait", [](core::Runtime& rt, auto note) -> core::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
        const core::CancelOnStop cancel(rt.stop_token(), timer.get_executor(), [&timer] { timer.cancel(); });
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        note(rt.stopping() ? "wait ended" : "wait ended early");
    }(rt, note));
    rt.post_blocking([&] {
        std::this_thread::sleep_for(50ms);
        note("job ended");
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rt.pending(), 2u);
    EXPECT_EQ(rt.shutdown(), 0u);
    EXPECT_EQ(rt.pending(), 0u);
    std::lock_guard lock(m);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0], "accept");
    // Both ended before shutdown returned, whichever first; the wait by cancellation.
    EXPECT_TRUE((steps[1] == "wait ended" && steps[2] == "job ended") || (steps[1] == "job ended" && steps[2] == "wait ended"));
}

TEST(RuntimeShutdown, WorkThatIgnoresTheSignalIsLeftAfterTheDeadline) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    rt.spawn("deaf wait", []() -> core::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }());
    EXPECT_EQ(rt.shutdown(50ms), 1u);
}

// A session dropped with the loop can hold a strand of another I/O thread's context (a
// connection's timer on one, its listener's strand on the other); the sanitizer pass sees the
// strand outlive its context's services if the contexts are freed one after the other.
TEST(RuntimeShutdown, AHandlerLeftInOneContextMayHoldAStrandOfAnother) {
    for (int first_holds_second = 0; first_holds_second < 2; ++first_holds_second) {
        auto rt = std::make_unique<core::Runtime>(core::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
        std::vector<core::IoStrand> strands{rt->make_strand(), rt->make_strand()};
        const auto& waits_on = strands[first_holds_second != 0 ? 0 : 1];
        const auto& held = strands[first_holds_second != 0 ? 1 : 0];
        auto timer = std::make_shared<boost::asio::steady_timer>(waits_on, 1h);
        timer->async_wait([timer, held](const boost::system::error_code&) {});
        timer.reset();
        strands.clear();
        rt.reset();
    }
}

TEST(RuntimeBlocking, ValuesAndFailuresComeBackToTheAwaitingCoroutine) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    std::promise<std::string> result;
    rt.spawn("blocking round trip", [](core::Runtime& rt, std::promise<std::string>& out) -> core::Task<void> {
        const bool on_io_before = rt.on_io_thread();
        const bool on_pool = co_await rt.run_blocking([&rt] { return !rt.on_io_thread(); });
        std::string failure;
        try {
            co_await rt.run_blocking([]() -> int { throw Error("disk is full"); });
        } catch (const std::exception& e) {
            failure = e.what();
        }
        out.set_value(std::to_string(on_io_before) + std::to_string(on_pool) + std::to_string(rt.on_io_thread()) + failure);
    }(rt, result));
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "111disk is full");
}

// Cancelling a coroutine while its blocking job runs: the job still answers, and nothing is
// thrown on the pool's thread (where it would end the process).
TEST(RuntimeBlocking, AJobWhoseAwaiterIsCancelledMeanwhileStillAnswers) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<int> result;
    auto task = [](core::Runtime& rt, std::promise<void>& started, std::shared_future<void> released) -> core::Task<int> {
        auto job = rt.run_blocking([&started, released] {
            started.set_value();
            released.wait();
            return 7;
        });
        co_return co_await std::move(job);
    }(rt, started, released);
    boost::asio::co_spawn(rt.io_executor(), std::move(task),
                          boost::asio::bind_cancellation_slot(signal->slot(), [&result](std::exception_ptr e, int v) {
                              if (e) result.set_exception(e);
                              else result.set_value(v);
                          }));
    started.get_future().wait();
    std::promise<void> emitted;
    boost::asio::post(rt.io_executor(), [signal, &emitted] {
        signal->emit(boost::asio::cancellation_type::terminal);
        emitted.set_value();
    });
    emitted.get_future().wait();
    // The cancellation reaches the job's side on the pool's other thread before the job ends.
    std::this_thread::sleep_for(100ms);
    release.set_value();
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 7);
}

// A task co_spawn'ed onto the blocking pool that ends without ever suspending, while the
// coroutine that awaits it is cancelled: its value still comes back, and nothing is thrown on
// the pool's thread (Asio's own hand-back would, and end the process).
TEST(RuntimeHandBack, APoolTaskWhoseAwaiterIsCancelledMeanwhileStillAnswers) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto started = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<int> result;
    auto task = [](core::BlockingExecutor pool, std::shared_ptr<std::promise<void>> started,
                   std::shared_future<void> released) -> core::Task<int> {
        // Holds its pool thread until released: the other one delivers the cancellation.
        auto job = [](std::shared_ptr<std::promise<void>> started, std::shared_future<void> released) -> core::Task<int> {
            started->set_value();
            released.wait();
            co_return 7;
        }(started, released);
        auto op = boost::asio::co_spawn(pool, core::handed_back(std::move(job)), boost::asio::use_awaitable);
        co_return co_await std::move(op);
    }(rt.blocking_executor(), started, released);
    boost::asio::co_spawn(rt.io_executor(), std::move(task),
                          boost::asio::bind_cancellation_slot(signal->slot(), [&result](std::exception_ptr e, int v) {
                              if (e) result.set_exception(e);
                              else result.set_value(v);
                          }));
    started->get_future().wait();
    std::promise<void> emitted;
    boost::asio::post(rt.io_executor(), [signal, &emitted] {
        signal->emit(boost::asio::cancellation_type::terminal);
        emitted.set_value();
    });
    ASSERT_EQ(emitted.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 7);
}

}  // namespace

namespace {

core::Task<int> after_a_timer(int value) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return value;
}

}  // namespace

// Main-strand jobs run on the loop, one at a time in the order posted, from an I/O thread or
// from outside; one may block on a task of the loop it runs on.
TEST(RuntimeMainStrand, JobsRunInOrderAndOneMayWaitOnTheLoop) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    std::mutex m;
    std::vector<std::string> order;
    int running = 0, overlaps = 0;
    auto job = [&](std::string name) {
        return [&, name] {
            {
                std::lock_guard lock(m);
                if (running++ != 0) ++overlaps;
                order.push_back(name);
            }
            std::this_thread::sleep_for(2ms);
            std::lock_guard lock(m);
            --running;
        };
    };
    std::promise<std::string> waited;
    rt.post_main([&] {
        // Not an I/O thread for the blocking waits, though the loop runs it.
        const bool io = rt.on_io_thread();
        waited.set_value(std::to_string(io) + ":" + std::to_string(rt.wait(after_a_timer(7))));
    });
    rt.post_main(job("outside 1"));
    std::promise<void> posted;
    boost::asio::post(rt.io_executor(), [&] {
        rt.post_main(job("from the loop 1"));
        rt.post_main(job("from the loop 2"));
        posted.set_value();
    });
    posted.get_future().wait();
    rt.post_main(job("outside 2"));
    auto fut = waited.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "0:7");
    EXPECT_EQ(rt.shutdown(5s), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"outside 1", "from the loop 1", "from the loop 2", "outside 2"}));
    EXPECT_EQ(overlaps, 0);
}

// A coroutine's step run as a main-strand job: in order behind the jobs posted before it, as
// a job (it may block), and the coroutine gets the value or the failure back on its I/O thread.
TEST(RuntimeMainStrand, ACoroutineStepRunsAsAJobAndComesBack) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::mutex m;
    std::vector<std::string> order;
    const std::function<void(std::string)> note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    std::promise<std::string> result;
    boost::asio::post(rt.io_executor(), [&] {
        rt.post_main([&] {
            std::this_thread::sleep_for(2ms);
            note("job before");
        });
        rt.spawn("main step", [](core::Runtime& rt, const std::function<void(std::string)>& note,
                                          std::promise<std::string>& out) -> core::Task<void> {
            auto step = rt.run_main([&rt, &note] {
                note("step");
                return std::string(rt.on_io_thread() ? "io" : "job") + (rt.in_main_job() ? "+main" : "");
            });
            std::string inside = co_await std::move(step);
            const bool back_on_io = rt.on_io_thread();
            std::string failure;
            try {
                auto failing = rt.run_main([]() -> int { throw Error("disk is full"); });
                co_await std::move(failing);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            out.set_value(inside + ":" + std::to_string(back_on_io) + std::to_string(rt.on_io_thread()) + ":" + failure);
        }(rt, note, result));
    });
    auto fut = result.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "job+main:11:disk is full");
    EXPECT_EQ(rt.shutdown(5s), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"job before", "step"}));
}

namespace {

// Continues on its own thread again and again (each step queued by the one before), then answers.
core::Task<void> many_steps(int steps, std::shared_ptr<std::promise<void>> done) {
    for (int i = 0; i < steps; ++i) co_await boost::asio::defer(boost::asio::use_awaitable);
    done->set_value();
}

}  // namespace

// Jobs that hold the one I/O thread long enough for the relief thread to take over, again and
// again: the loop's own work goes on throughout, and what the relief thread queued last is not
// left waiting when it steps back.
TEST(RuntimeMainStrand, TheLoopGoesOnWhileJobsHoldItsThreadAndAfter) {
    core::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::atomic<int> jobs{0};
    for (int round = 0; round < 20; ++round) {
        auto done = std::make_shared<std::promise<void>>();
        rt.spawn("steps", many_steps(100000, done));
        for (int i = 0; i < 3; ++i)
            rt.post_main([&jobs] {
                std::this_thread::sleep_for(3ms);
                ++jobs;
            });
        ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready) << "round " << round;
    }
    EXPECT_EQ(rt.shutdown(5s), 0u);
    EXPECT_EQ(jobs.load(), 60);
}
