/*
 * Passes frames from a producing coroutine to a consuming one within a byte budget. One mutex
 * guards the deque, the byte count and the flags, while two one-slot channels act purely as
 * wake-up hints: readable_ for pop_within, writable_ for wait_room. A woken waiter looks at the
 * guarded state again, so a signal carries no data.
 */
#include "sync/direct/frame_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::sync {

FrameQueue::FrameQueue(core::IoExecutor ex, std::size_t cap_bytes) : cap_(cap_bytes), readable_(ex, 1), writable_(ex, 1) {}

bool FrameQueue::has_room(std::size_t held) const {
    std::lock_guard lock(mu_);
    // With a cap of 100 and 60 bytes queued, 39 held bytes fit (99 < 100) and 40 do not.
    return !dropped_ && (frames_.empty() || bytes_ + held < cap_);
}

core::Task<bool> FrameQueue::wait_room(std::size_t held) {
    for (;;) {
        {
            // The lock ends with this block, before the co_await: held across the suspension it
            // would keep push and pop out.
            std::lock_guard lock(mu_);
            if (dropped_) co_return false;
            if (frames_.empty() || bytes_ + held < cap_) co_return true;
        }
        // A pop or the drop signals; a stale signal only costs one more look.
        co_await writable_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

bool FrameQueue::push(Frame frame) {
    {
        std::lock_guard lock(mu_);
        if (dropped_) return false;
        // Counted before the move, which may leave the frame's buffers empty.
        bytes_ += frame.size();
        frames_.push_back(std::move(frame));
    }
    // A full slot makes try_send fail, which is fine: the signal already in it will wake the
    // reader.
    readable_.try_send(boost::system::error_code{});
    return true;
}

void FrameQueue::end(std::string why) {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        why_ = std::move(why);
    }
    readable_.try_send(boost::system::error_code{});
}

std::optional<std::string> FrameQueue::end_reason() const {
    std::lock_guard lock(mu_);
    if (!ended_) return std::nullopt;
    return why_;
}

bool FrameQueue::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void FrameQueue::drop() {
    {
        std::lock_guard lock(mu_);
        dropped_ = true;
        frames_.clear();
        bytes_ = 0;
    }
    writable_.try_send(boost::system::error_code{});
}

void FrameQueue::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    readable_.try_send(boost::system::error_code{});
}

std::size_t FrameQueue::queued_bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

core::Task<FrameQueue::Popped> FrameQueue::pop_within(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Fixed once, so that stale signals cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            // Frames come before the flags: an ended queue is drained first, and a wake stays
            // pending until a pop finds the queue empty.
            if (!frames_.empty()) {
                Popped out;
                out.frame = std::move(frames_.front());
                frames_.pop_front();
                bytes_ -= out.frame->size();
                writable_.try_send(boost::system::error_code{});
                co_return out;
            }
            if (ended_) co_return Popped{};
            if (woken_) {
                woken_ = false;
                co_return Popped{std::nullopt, true};
            }
        }
        // Checked after the queue, so even a zero limit takes a frame that is already there.
        if (std::chrono::steady_clock::now() >= deadline) co_return Popped{std::nullopt, true};
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        // as_tuple returns errors as values, so whichever wait completes first wins and the other
        // is cancelled.
        co_await (readable_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                  timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
}

}  // namespace ovik::sync
