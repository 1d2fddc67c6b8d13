/*
 * Passes ownership from one coroutine to the next through a flag and a queue. acquire either takes
 * the free gate or queues its completion handler, and the Hold it returns gives the gate back
 * through release. Both paths wake a coroutine by posting to its own executor. The gate must
 * outlive its holds and waiters, which point to it.
 */
#pragma once
// An asynchronous mutex for coroutines on the runtime: one holder at a time, waiters served in
// the order they came, and a waiter holds no thread. A hold releases the gate when it goes.
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime.hpp"

namespace ovik::account {

class AsyncGate {
public:
    class Hold {
    public:
        Hold() = default;
        explicit Hold(AsyncGate* gate) : gate_(gate) {}
        // Moving empties the source, so exactly one Hold releases the gate.
        Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                release();
                gate_ = std::exchange(o.gate_, nullptr);
            }
            return *this;
        }
        ~Hold() { release(); }
        void release() {
            // The pointer is cleared first, so a second release or the destructor after it does
            // nothing.
            if (gate_ != nullptr) std::exchange(gate_, nullptr)->release();
        }

    private:
        AsyncGate* gate_ = nullptr;
    };

    core::Task<Hold> acquire() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                std::unique_lock lock(mutex_);
                if (!held_) {
                    held_ = true;
                    lock.unlock();
                    // Posted even when the gate is free, because an asynchronous operation must
                    // not call its handler from inside its own start.
                    resume(Waiter{ex, std::move(handler)});
                    return;
                }
                waiters_.push_back(Waiter{ex, std::move(handler)});
            },
            boost::asio::use_awaitable);
        // By now `held_` is already set on this coroutine's behalf, so the Hold only takes over
        // the duty to release.
        co_return Hold(this);
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    static void resume(Waiter w) {
        auto ex = w.executor;
        boost::asio::post(ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    void release() {
        std::unique_lock lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // `held_` stays true during the handover. If B and C wait when A releases, B is resumed,
        // and a D arriving meanwhile queues behind C.
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        resume(std::move(next));
    }

    // Guards the flag and the queue. It is never kept locked while a coroutine is suspended.
    std::mutex mutex_;
    bool held_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace ovik::account
