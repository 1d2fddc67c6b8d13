#include "core/runtime.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>

#include <boost/asio/defer.hpp>

#include "core/error.hpp"

namespace ovik::core {

namespace asio = boost::asio;

Task<void> handed_back(Task<void> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
}

namespace {
// The runtime whose I/O loop this thread runs now, and which of its io_contexts.
thread_local const Runtime* t_io_of = nullptr;
thread_local unsigned t_io_index = 0;
// True on an I/O thread's own thread (not the relief thread's).
thread_local bool t_io_worker = false;

// Runs `io` until it stops; a failing handler must not take the loop down with it.
template <class Run>
void run_logged(Run run) {
    for (;;) {
        try {
            run();
            return;
        } catch (const std::exception& e) {
            std::cerr << "[runtime] I/O task failed: " << error_text(e) << "\n";
        }
    }
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_threads_(std::max(1u, options.io_threads)),
      blocking_threads_(options.blocking_threads != 0 ? options.blocking_threads
                                                      : std::max(8u, std::thread::hardware_concurrency())),
      pool_(std::make_unique<detail::Droppable<asio::thread_pool>>(blocking_threads_)),
      relief_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (relief_fd_ < 0) throw Error("the runtime cannot create its relief timer");
    ios_.reserve(io_threads_);
    work_.reserve(io_threads_);
    for (unsigned i = 0; i < io_threads_; ++i) {
        // A hint above one: the relief thread and posts from other threads share the context.
        ios_.push_back(std::make_unique<detail::Droppable<asio::io_context>>(2));
        work_.push_back(asio::make_work_guard(*ios_.back()));
    }
    io_workers_.reserve(io_threads_);
    for (unsigned i = 0; i < io_threads_; ++i) {
        io_workers_.emplace_back([this, i] {
            t_io_of = this;
            t_io_index = i;
            t_io_worker = true;
            run_logged([&] { ios_[i]->run(); });
        });
    }
    relief_ = std::thread([this] { relief_loop(); });
}

bool Runtime::on_io_thread() const { return t_io_of == this && !in_main_job(); }

IoStrand Runtime::make_strand() {
    const unsigned i = next_strand_.fetch_add(1, std::memory_order_relaxed) % io_threads_;
    return asio::make_strand(ios_[i]->get_executor());
}

asio::io_context& Runtime::here() { return t_io_of == this ? *ios_[t_io_index] : *ios_.front(); }

void Runtime::arm_relief(long nanoseconds) {
    itimerspec when{};
    when.it_value.tv_sec = nanoseconds / 1'000'000'000;
    when.it_value.tv_nsec = nanoseconds % 1'000'000'000;
    ::timerfd_settime(relief_fd_, 0, &when, nullptr);
}

void Runtime::relief_loop() {
    for (;;) {
        std::uint64_t expirations = 0;
        if (::read(relief_fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) continue;
        if (relief_stop_.load()) return;
        // Serves the held thread's io_context in short turns, until its job has ended.
        for (int busy = busy_io_.load(); busy >= 0 && !relief_stop_.load(); busy = busy_io_.load()) {
            auto& io = *ios_[static_cast<unsigned>(busy)];
            if (io.stopped()) break;
            t_io_of = this;
            t_io_index = static_cast<unsigned>(busy);
            run_logged([&] { io.run_for(std::chrono::milliseconds(1)); });
            t_io_of = nullptr;
            // A turn that ends on its deadline leaves what its last handler queued without
            // waking the io_context's own thread: this post wakes it.
            asio::post(io, [] {});
        }
    }
}

Runtime::~Runtime() {
    shutdown();
    // Each context frees its services when it is destroyed, so every context drops what it
    // still holds first: a dropped session can own a strand or a timer of another context.
    for (auto& io : ios_) io->drop_handlers();
    pool_->drop_handlers();
}

void Runtime::Completion::operator()(std::exception_ptr failure) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
                std::cerr << "[runtime] " << what << " failed: " << error_text(e) << "\n";
        } catch (const std::exception& e) {
            std::cerr << "[runtime] " << what << " failed: " << error_text(e) << "\n";
        } catch (...) {
            std::cerr << "[runtime] " << what << " failed\n";
        }
    }
    rt->end();
}

// On the I/O thread it is called from, so what it starts wakes no other thread.
void Runtime::spawn(std::string what, Task<void> task) { spawn_on(here().get_executor(), std::move(what), std::move(task)); }

void Runtime::post_blocking(std::function<void()> job) { post_tracked(pool_->get_executor(), "blocking", std::move(job)); }

namespace {
// The runtime whose main-strand job this thread runs now.
thread_local const Runtime* t_main_job_of = nullptr;
// How long a main-strand job may hold its I/O thread before the relief thread takes over.
constexpr long kReliefAfterNs = 1'000'000;
}  // namespace

bool Runtime::in_main_job() const { return t_main_job_of == this; }

void Runtime::post_main(std::function<void()> job) {
    begin();
    {
        std::lock_guard lock(main_mutex_);
        main_jobs_.push_back(std::move(job));
        if (main_scheduled_) return;
        main_scheduled_ = true;
    }
    // From an I/O thread the job continues on this thread once its current handler returns (a
    // message read here is answered here); from elsewhere any loop thread takes it.
    if (on_io_thread()) asio::defer(here().get_executor(), [this] { run_main_job(); });
    else asio::post(io_executor(), [this] { run_main_job(); });
}

void Runtime::run_main_job() {
    std::function<void()> job;
    {
        std::lock_guard lock(main_mutex_);
        job = std::move(main_jobs_.front());
        main_jobs_.pop_front();
    }
    // On an I/O thread's own thread the relief thread stands by; on the relief thread the
    // io_context it serves still has its own thread.
    const bool held = t_io_worker && t_io_of == this;
    if (held) {
        busy_io_.store(static_cast<int>(t_io_index));
        arm_relief(kReliefAfterNs);
    }
    t_main_job_of = this;
    try {
        job();
    } catch (const std::exception& e) {
        std::cerr << "[runtime] main-strand job failed: " << error_text(e) << "\n";
    } catch (...) {
        std::cerr << "[runtime] main-strand job failed\n";
    }
    t_main_job_of = nullptr;
    if (held) {
        busy_io_.store(-1);
        arm_relief(0);
    }
    job = nullptr;
    end();
    {
        std::lock_guard lock(main_mutex_);
        if (main_jobs_.empty()) {
            main_scheduled_ = false;
            return;
        }
    }
    // One job per turn of the loop: what this job left queued on this thread (its answer's
    // write) goes out before the next job runs.
    asio::post(here().get_executor(), [this] { run_main_job(); });
}

void Runtime::post_tracked(const BlockingExecutor& executor, const char* what, std::function<void()> job) {
    begin();
    asio::post(executor, [this, what, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "[runtime] " << what << " job failed: " << error_text(e) << "\n";
        }
        end();
    });
}

void Runtime::end() {
    if (pending_.fetch_sub(1) == 1) {
        std::lock_guard lock(drain_mutex_);
        drained_.notify_all();
    }
}

std::size_t Runtime::shutdown(std::chrono::milliseconds drain) {
    std::call_once(shutdown_once_, [&] {
        // 1. Stop accepting: listeners close, no new connection or session starts.
        accept_source_.request_stop();
        // 2. Cancel: every long operation hears the root signal.
        stop_source_.request_stop();
        // 3. Drain: the tracked work ends on its own, within the deadline.
        {
            std::unique_lock lock(drain_mutex_);
            drained_.wait_for(lock, drain, [this] { return pending_.load() == 0; });
        }
        left_running_ = pending_.load();
        if (left_running_ != 0)
            std::cerr << "[runtime] " << left_running_ << " tasks still running at shutdown\n";
        // 4. Join.
        join_all();
    });
    return left_running_;
}

void Runtime::join_all() {
    // What still waits on the loop (an idle connection's read) is untracked: it is dropped with
    // the queued handlers. The pool ends after the jobs it is running.
    work_.clear();
    for (auto& io : ios_) io->stop();
    relief_stop_.store(true);
    relieve_now();
    for (auto& t : io_workers_)
        if (t.joinable()) t.join();
    if (relief_.joinable()) relief_.join();
    ::close(relief_fd_);
    relief_fd_ = -1;
    pool_->stop();
    pool_->join();
}

void CancelOnStop::Guard::run() {
    std::lock_guard lock(mu);
    if (cancel) cancel();
}

CancelOnStop::~CancelOnStop() {
    // Waits for a cancel that is running now; one posted but not started finds nothing to run.
    std::lock_guard lock(guard_->mu);
    guard_->cancel = nullptr;
}

}  // namespace ovik::core
