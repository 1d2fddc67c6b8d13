#pragma once
// The program's one runtime. Every socket, timer, child pipe and piece of blocking work runs
// here; nothing else in the program starts a thread or an event loop of its own.
//
//   - the I/O loop: one io_context per I/O thread, each run by its thread alone (so an event
//     read on a socket is handled by the thread that waited for it, and no second thread is
//     woken to wait in its place), driven by C++20 coroutines (`Task<T>` is
//     boost::asio::awaitable<T>); state shared by the handlers of one connection or session
//     lives on a strand of its own (make_strand(), which spreads them over the threads), and
//     a task spawned from an I/O thread starts on that thread's io_context. A handler that is
//     not a main-strand job never blocks: no other thread serves its io_context meanwhile;
//   - the main strand: the synchronous command bodies, one at a time in arrival order, never
//     queued behind the blocking pool's long jobs. Its jobs run on the I/O loop: a job posted
//     from an I/O thread continues on that thread, and an answer it gives is written there too,
//     so a quick call's round trip wakes no second thread. A relief thread stands by for the
//     body that blocks: once a job has held its I/O thread for a millisecond (at once when it
//     waits on the loop), the relief thread runs that thread's io_context beside it until the
//     job ends, so `io_threads` threads always serve the sockets. Inside a job on_io_thread()
//     is false (it may block);
//   - a bounded blocking pool for SQLCipher, Argon2, image codecs, child waits and D-Bus:
//     `co_await rt.run_blocking(f)` runs f there and resumes the coroutine on its own executor;
//   - one root cancellation signal (stop_token()) and one shutdown path, in this order: stop
//     accepting (accept_token() fires), cancel (stop_token() fires), drain (wait for the
//     tracked work to end, within a deadline), join the threads.
//
// g++ 12 destroys the temporaries of a co_await expression twice: build a task whose arguments
// own anything in a statement of its own, then `co_await std::move(task)`.
//
// A coroutine is lazy: it runs when awaited or spawned, maybe after its caller's statement has
// ended. So it takes its inputs by value (or a std::shared_ptr of shared state); a reference or
// pointer parameter, or `this`, only to what outlives the runtime (the runtime, the HTTP engine,
// a managed state) or to what its caller owns, when that caller awaits the task right where it
// makes it; never a `const T& = T{}` default, never a coroutine lambda that captures. The lint
// (scripts/lint, clang-tidy) flags every reference parameter of a coroutine; each suppression
// says why its referent lives long enough.
//
// Nothing is co_spawn'ed detached: a task starts through spawn()/spawn_on(), whose completion
// logs a failure, so no exception of a task reaches the loop or ends the process. A task
// co_spawn'ed onto the blocking pool and awaited runs through handed_back() (or run_blocking).
//
// Work started through spawn()/post_blocking()/post_main() is tracked for the drain. The
// runtime must outlive every object that holds one of its executors (sockets, timers): create
// it first, destroy it last.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::core {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using IoExecutor = boost::asio::io_context::executor_type;
using IoStrand = boost::asio::strand<IoExecutor>;
using BlockingExecutor = boost::asio::thread_pool::executor_type;

// The body of a task co_spawn'ed onto the blocking pool (or any executor of several threads
// that is not a strand) and awaited there. Asio hands a caller's cancellation to such a task on
// another of the pool's threads, so it can land while the task runs; when the task then ends
// without ever suspending, Asio's hand-back of the result throws "operation canceled" on the
// pool's thread, outside any handler, and the process ends. Through this the result or the
// task's own failure reaches the caller, which sees the cancellation at its own next co_await.
// (A strand runs the cancellation after the task instead: nothing to guard there.)
template <class T>
Task<T> handed_back(Task<T> task) {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}
Task<void> handed_back(Task<void> task);

namespace detail {
// An execution context that can drop its queued handlers before any context is freed: a
// handler left in one can own a strand, timer or socket of another.
template <class Context>
class Droppable : public Context {
public:
    using Context::Context;
    void drop_handlers() { this->shutdown(); }
};
}  // namespace detail

struct RuntimeOptions {
    unsigned io_threads = 2;
    // 0: max(8, the number of cores).
    unsigned blocking_threads = 0;
};

class Runtime {
public:
    static constexpr std::string_view state_key = "runtime";

    explicit Runtime(RuntimeOptions options = {});
    // Shuts down when that has not happened yet.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first I/O thread's io_context: timers and short-lived operations.
    IoExecutor io_executor() { return ios_.front()->get_executor(); }
    boost::asio::io_context& io_context() { return *ios_.front(); }
    // A new strand on the I/O loop, for one connection or session; each new one on the next
    // I/O thread in turn.
    IoStrand make_strand();
    BlockingExecutor blocking_executor() { return pool_->get_executor(); }

    // Runs `f` on the blocking pool; the awaiting coroutine resumes on its own executor and
    // gets f's value or exception.
    // Not a coroutine itself: the spawn's awaitable is already lazy, and a frame of this
    // template would hold `f`, a lambda of the caller's file, which g++ 12 takes for a field
    // without linkage when that file is compiled inside a unity batch.
    template <class F>
    auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        return boost::asio::co_spawn(
            pool_->get_executor(),
            [f = std::move(f)]() mutable -> Task<R> {
                // A cancellation of the awaiting coroutine cannot stop `f`, and must not throw
                // here: the spawn's own hand-back after a job that never suspended would throw
                // it on the pool's thread, outside any handler, and end the process.
                co_await boost::asio::this_coro::throw_if_cancelled(false);
                co_return f();
            },
            boost::asio::use_awaitable);
    }

    // Runs `f` as a main-strand job (in order with the synchronous command bodies; it may
    // block, as they may) and resumes the awaiting coroutine on its own executor with f's
    // value or exception. Awaited on an I/O thread while the strand is idle, the job runs on
    // that same thread once the coroutine has suspended, and the coroutine resumes there: a
    // short store read wakes no second thread. `f`'s value must be default-constructible.
    template <class F>
    auto run_main(F f) -> Task<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R> && std::is_default_constructible_v<R>);
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
            [this](auto handler, F f) {
                // The job is a std::function, so the one-shot handler lives behind a pointer.
                using H = decltype(handler);
                auto held = std::make_shared<std::optional<H>>(std::move(handler));
                post_main([held, f = std::move(f)]() mutable {
                    std::exception_ptr failure;
                    R value{};
                    try {
                        value = f();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // Posted, never run inline: the coroutine goes on outside this job.
                    auto ex = boost::asio::get_associated_executor(**held);
                    boost::asio::post(ex, [held, failure, value = std::move(value)]() mutable {
                        std::move(**held)(failure, std::move(value));
                    });
                });
            },
            boost::asio::use_awaitable, std::move(f));
    }

    // Starts a coroutine on the I/O loop (or on `executor`, a strand of it) and tracks it for
    // the drain. A failure that escapes it is logged with `what`; cancellation is not.
    void spawn(std::string what, Task<void> task);
    template <class Executor>
    void spawn_on(const Executor& executor, std::string what, Task<void> task) {
        begin();
        boost::asio::co_spawn(executor, std::move(task), Completion{this, std::move(what)});
    }
    // Tracked plain jobs: on the blocking pool, or on the main strand (in order).
    void post_blocking(std::function<void()> job);
    void post_main(std::function<void()> job);

    // Runs `task` on the I/O loop and blocks the calling thread until it ends; never on an I/O
    // thread (that would stall the loop it waits on), but from a main-strand job it may. The
    // task starts through the loop's queue, never inline in the waiting thread.
    template <class T>
    T wait(Task<T> task) {
        if (on_io_thread()) throw std::logic_error("a blocking call on an I/O thread");
        // A main-strand job waiting here holds its I/O thread: the relief thread takes over.
        if (in_main_job()) relieve_now();
        auto hop = queued_first(std::move(task));
        return boost::asio::co_spawn(io_executor(), std::move(hop), boost::asio::use_future).get();
    }

    // Fires at step 1 of the shutdown: servers close their listening sockets.
    std::stop_token accept_token() const { return accept_source_.get_token(); }
    // The root cancellation signal (step 2): every long operation stops on it.
    std::stop_token stop_token() const { return stop_source_.get_token(); }
    bool stopping() const { return stop_source_.stop_requested(); }

    // The one shutdown path: stop accepting, cancel, drain (at most `drain`), join. Returns how
    // much tracked work was still running when the deadline passed (0 on a clean drain).
    // Idempotent; must not be called from a runtime thread.
    std::size_t shutdown(std::chrono::milliseconds drain = std::chrono::seconds(2));

    // Threads the runtime runs: constant for its whole life.
    unsigned thread_count() const { return io_threads_ + blocking_threads_ + 1; }  // + the relief thread
    // Tracked work still running.
    std::size_t pending() const { return pending_.load(); }
    // True on one of the I/O threads, except inside a main-strand job.
    bool on_io_thread() const;
    // True inside one of this runtime's main-strand jobs.
    bool in_main_job() const;

private:
    struct Completion {
        Runtime* rt;
        std::string what;
        void operator()(std::exception_ptr failure);
    };
    void begin() { pending_.fetch_add(1); }
    void end();
    // A tracked job on `executor`; a failure is logged as `what`'s.
    void post_tracked(const BlockingExecutor& executor, const char* what, std::function<void()> job);
    // Runs the main strand's oldest job, then hands the strand on (main_mutex_ not held).
    void run_main_job();
    // The io_context of the I/O thread this runs on (the relief thread's while it serves one),
    // else the first.
    boost::asio::io_context& here();
    // The relief thread: waits for a main-strand job that holds its I/O thread too long and
    // runs that thread's io_context until the job ends.
    void relief_loop();
    void arm_relief(long nanoseconds);
    void relieve_now() { arm_relief(1); }
    void join_all();

    // Awaits `task` after a trip through the loop's queue, so a blocked caller's thread holds
    // none of its steps.
    template <class T>
    static Task<T> queued_first(Task<T> task) {
        co_await boost::asio::post(boost::asio::use_awaitable);
        co_return co_await std::move(task);
    }

    unsigned io_threads_;
    unsigned blocking_threads_;
    std::vector<std::unique_ptr<detail::Droppable<boost::asio::io_context>>> ios_;
    std::vector<boost::asio::executor_work_guard<IoExecutor>> work_;
    std::atomic<unsigned> next_strand_{0};
    std::unique_ptr<detail::Droppable<boost::asio::thread_pool>> pool_;
    std::vector<std::thread> io_workers_;
    // A timerfd the relief thread reads: armed when a job starts on an I/O thread, disarmed
    // when it ends, so a quick job costs two system calls and wakes nobody.
    int relief_fd_ = -1;
    // The I/O thread whose main-strand job runs now (-1: none, or it runs on the relief thread).
    std::atomic<int> busy_io_{-1};
    std::atomic<bool> relief_stop_{false};
    std::thread relief_;
    // The main strand: its jobs in the order posted; while `main_scheduled_`, one runner is on
    // the I/O loop (queued or running a job), so no two jobs ever overlap.
    std::mutex main_mutex_;
    std::deque<std::function<void()>> main_jobs_;
    bool main_scheduled_ = false;

    std::stop_source accept_source_;
    std::stop_source stop_source_;
    std::atomic<std::size_t> pending_{0};
    std::mutex drain_mutex_;
    std::condition_variable drained_;
    std::once_flag shutdown_once_;
    std::size_t left_running_ = 0;
};

// Runs `cancel` on `executor` when `token` fires (posted, never inline in the thread that
// requested the stop): the bridge from the root signal to one operation's own way of ending
// (closing its socket, cancelling its timer). Keep it alive while the operation runs; once it
// is destroyed, `cancel` never runs (a posted one that has not started yet is skipped), so
// `cancel` may touch the operation's own locals.
class CancelOnStop {
public:
    template <class Executor>
    CancelOnStop(std::stop_token token, Executor executor, std::function<void()> cancel)
        : guard_(std::make_shared<Guard>(std::move(cancel))),
          callback_(std::move(token), [executor, guard = guard_] { boost::asio::post(executor, [guard] { guard->run(); }); }) {}
    ~CancelOnStop();
    CancelOnStop(const CancelOnStop&) = delete;
    CancelOnStop& operator=(const CancelOnStop&) = delete;

private:
    struct Guard {
        explicit Guard(std::function<void()> c) : cancel(std::move(c)) {}
        void run();
        std::mutex mu;
        std::function<void()> cancel;  // emptied when the owner goes
    };
    std::shared_ptr<Guard> guard_;
    std::stop_callback<std::function<void()>> callback_;
};

}  // namespace ovik::core
