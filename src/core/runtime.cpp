#include "core/runtime.hpp"

#include <algorithm>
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

Runtime::Runtime(RuntimeOptions options)
    : io_threads_(std::max(1u, options.io_threads)),
      blocking_threads_(options.blocking_threads != 0 ? options.blocking_threads
                                                      : std::max(8u, std::thread::hardware_concurrency())),
      io_(std::make_unique<asio::io_context>(static_cast<int>(io_threads_ + 1))),
      pool_(std::make_unique<asio::thread_pool>(blocking_threads_)) {
    work_.emplace(asio::make_work_guard(*io_));
    // One thread more than the I/O threads: the one a main-strand job may hold.
    io_workers_.reserve(io_threads_ + 1);
    for (unsigned i = 0; i < io_threads_ + 1; ++i) {
        io_workers_.emplace_back([this] {
            for (;;) {
                try {
                    io_->run();
                    return;
                } catch (const std::exception& e) {
                    // A failing handler must not take the loop down with it.
                    std::cerr << "[runtime] I/O task failed: " << error_text(e) << "\n";
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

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

void Runtime::spawn(std::string what, Task<void> task) { spawn_on(io_->get_executor(), std::move(what), std::move(task)); }

void Runtime::post_blocking(std::function<void()> job) { post_tracked(pool_->get_executor(), "blocking", std::move(job)); }

namespace {
// The runtime whose main-strand job this thread runs now.
thread_local const Runtime* t_main_job_of = nullptr;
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
    if (on_io_thread()) asio::defer(io_->get_executor(), [this] { run_main_job(); });
    else asio::post(io_->get_executor(), [this] { run_main_job(); });
}

void Runtime::run_main_job() {
    std::function<void()> job;
    {
        std::lock_guard lock(main_mutex_);
        job = std::move(main_jobs_.front());
        main_jobs_.pop_front();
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
    asio::post(io_->get_executor(), [this] { run_main_job(); });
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
    work_.reset();
    io_->stop();
    for (auto& t : io_workers_)
        if (t.joinable()) t.join();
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
