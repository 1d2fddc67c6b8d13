#pragma once
// The frames a link's reader has taken off the stream and the link has not yet asked for,
// bounded by their bytes: the reader waits while the queue is full, and as it then stops
// reading, the transport's flow control holds the sender.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/crypto.hpp"
#include "core/runtime.hpp"

namespace ovik::sync {

inline constexpr std::size_t kFrameQueueBytes = std::size_t{64} << 20;

// One frame as the reader took it off the stream: `head`, then `body`. A frame that starts
// with a record's header is cut where the header ends, so that its body becomes the record's
// as it is; any other frame is all in `head`.
struct Frame {
    core::Bytes head;
    core::Bytes body;
    std::size_t size() const { return head.size() + body.size(); }
};

class FrameQueue {
public:
    FrameQueue(core::IoExecutor ex, std::size_t cap_bytes);

    // The reader's side. Waits until `held` more bytes (a frame being read) and the queue
    // stay below the cap together, or an empty queue (a frame may always be finished);
    // false once the link is gone.
    core::Task<bool> wait_room(std::size_t held);
    // The same without waiting: whether there is room now (false too once the link is gone).
    bool has_room(std::size_t held) const;
    // False once the link is gone.
    bool push(Frame frame);
    // The reader stopped (`why`, empty when the link went first): the link sees the end of
    // the stream after the frames queued.
    void end(std::string why = {});
    // Why the reader stopped; nothing while it reads.
    std::optional<std::string> end_reason() const;
    bool dropped() const;

    // The link's side: the next frame, or nothing when the limit passed (`timed_out`) or the
    // reader ended and the queue is empty.
    struct Popped {
        std::optional<Frame> frame;
        bool timed_out = false;
    };
    core::Task<Popped> pop_within(std::chrono::milliseconds limit);
    // Any thread: the pop waiting now, or the next one, finds the queue empty and returns at
    // once as if its limit had passed.
    void wake();
    // The link is gone: a waiting reader stops.
    void drop();

    std::size_t queued_bytes() const;

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::size_t cap_;
    mutable std::mutex mu_;
    std::deque<Frame> frames_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    std::string why_;
    bool dropped_ = false;
    bool woken_ = false;
    Signal readable_;
    Signal writable_;
};

}  // namespace ovik::sync
