#include "sync/direct/direct_frames.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "core/error.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::sync {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Fills `out`; false when the stream ended first.
core::Task<bool> bytes_fill(std::shared_ptr<platform::quic::Stream> stream, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto read = stream->read_some(out.subspan(got));
        const std::size_t n = co_await std::move(read);
        if (n == 0) co_return false;
        got += n;
    }
    co_return true;
}

// The next frame's length; nothing at the end of the stream.
core::Task<std::optional<std::size_t>> frame_length_read(std::shared_ptr<platform::quic::Stream> stream) {
    std::array<std::uint8_t, 4> prefix{};
    auto head = bytes_fill(stream, prefix);
    if (!co_await std::move(head)) co_return std::nullopt;
    co_return (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) |
        std::size_t{prefix[3]};
}

// The `n` bytes of a frame; nothing when the stream ends first or the link is gone. With a
// queue, waits for room in it as the frame grows.
core::Task<std::optional<core::Bytes>> frame_body_read(std::shared_ptr<platform::quic::Stream> stream, std::size_t n,
                                                      std::shared_ptr<FrameQueue> queue) {
    core::Bytes frame;
    // Its length passed the limit check: room for all of it at once, so that it is not copied
    // again each time it grows.
    frame.reserve(n);
    while (frame.size() < n) {
        if (queue) {
            auto room = queue->wait_room(frame.size());
            if (!co_await std::move(room)) co_return std::nullopt;
        }
        const std::size_t at = frame.size();
        frame.resize(at + std::min(kReadChunk, n - at));
        auto read = stream->read_some(std::span<std::uint8_t>(frame).subspan(at));
        const std::size_t got = co_await std::move(read);
        if (got == 0) co_return std::nullopt;
        frame.resize(at + got);
    }
    co_return frame;
}

}  // namespace

std::vector<std::uint8_t> direct_link_id(const platform::quic::EndpointId& own, const platform::quic::EndpointId& peer) {
    const bool peer_first = std::lexicographical_compare(peer.begin(), peer.end(), own.begin(), own.end());
    const auto& first = peer_first ? peer : own;
    const auto& second = peer_first ? own : peer;
    std::vector<std::uint8_t> out(first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

core::Bytes frame_wrap(const core::Bytes& frame, std::size_t more) {
    const auto n = static_cast<std::uint32_t>(frame.size() + more);
    core::Bytes out;
    out.reserve(frame.size() + 4);
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

core::Task<std::optional<core::Bytes>> frame_read(std::shared_ptr<platform::quic::Stream> stream, std::size_t limit,
                                                 std::shared_ptr<FrameQueue> queue) {
    auto head = frame_length_read(stream);
    const std::optional<std::size_t> n = co_await std::move(head);
    if (!n || *n > limit) co_return std::nullopt;
    auto body = frame_body_read(std::move(stream), *n, std::move(queue));
    co_return co_await std::move(body);
}

SyncRecord frame_record(Frame frame) {
    SyncRecord record = record_header_read(frame.head);
    if (!frame.body.empty()) record.body = std::move(frame.body);
    return record;
}

namespace {

// The link's reader at work: takes the stream's bytes as they come (on the QUIC stream, straight
// from the packets) and puts them where they end up, the body's into the record's body, queueing
// each frame once it is whole. Room in the queue is looked at before each frame and each piece
// of one, as the frame grows.
class FrameTaker : public platform::quic::StreamTaker {
public:
    explicit FrameTaker(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}

    std::size_t want() override {
        if (over_ || gone_) return 0;
        if (prefix_at_ < prefix_.size()) {
            if (prefix_at_ == 0 && !queue_->has_room(0)) return 0;
            return prefix_.size() - prefix_at_;
        }
        const std::size_t got = frame_.size();
        if (got % kReadChunk == 0 && !queue_->has_room(got)) return 0;
        const std::size_t piece = std::min(n_, (got / kReadChunk + 1) * kReadChunk) - got;
        if (!cut_) return std::min(piece, head_goal_ - got);
        return piece;
    }

    void take(std::span<const std::uint8_t> bytes) override {
        if (prefix_at_ < prefix_.size()) {
            std::copy(bytes.begin(), bytes.end(), prefix_.begin() + static_cast<std::ptrdiff_t>(prefix_at_));
            prefix_at_ += bytes.size();
            if (prefix_at_ == prefix_.size()) frame_begin();
            return;
        }
        auto& into = cut_ && *cut_ ? frame_.body : frame_.head;
        into.insert(into.end(), bytes.begin(), bytes.end());
        if (!cut_ && frame_.head.size() == head_goal_) head_end();
        if (frame_.size() == n_) frame_end();
    }

    // The frame's bytes taken so far.
    std::size_t held() const { return prefix_at_ < prefix_.size() ? 0 : frame_.size(); }
    // Inside a frame (its length read, not all of it yet).
    bool in_frame() const { return prefix_at_ == prefix_.size(); }
    std::optional<std::size_t> over() const { return over_; }
    bool gone() const { return gone_; }

private:
    void frame_begin() {
        n_ = (std::size_t{prefix_[0]} << 24) | (std::size_t{prefix_[1]} << 16) | (std::size_t{prefix_[2]} << 8) |
             std::size_t{prefix_[3]};
        if (n_ > kFrameLimit) {
            over_ = n_;
            return;
        }
        head_goal_ = std::min(n_, kRecordHeaderMax);
        frame_.head.reserve(head_goal_);
        if (n_ == 0) frame_end();
    }

    // The head holds a whole header if the frame has one: the rest of the frame is its body.
    void head_end() {
        cut_ = record_header_size(frame_.head);
        if (!*cut_) {
            frame_.head.reserve(n_);
            return;
        }
        const auto at = frame_.head.begin() + static_cast<std::ptrdiff_t>(**cut_);
        frame_.body.reserve(n_ - **cut_);
        frame_.body.assign(at, frame_.head.end());
        frame_.head.erase(at, frame_.head.end());
    }

    void frame_end() {
        if (!queue_->push(std::move(frame_))) gone_ = true;
        frame_ = {};
        prefix_at_ = 0;
        cut_.reset();
    }

    std::shared_ptr<FrameQueue> queue_;
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t prefix_at_ = 0;
    std::size_t n_ = 0;
    std::size_t head_goal_ = 0;
    // Decided once the head is read: where the body starts, or nothing for a frame that is
    // not a record's.
    std::optional<std::optional<std::size_t>> cut_;
    Frame frame_;
    std::optional<std::size_t> over_;
    bool gone_ = false;
};

}  // namespace

core::Task<void> frame_pump(std::shared_ptr<platform::quic::Stream> stream,
                            std::shared_ptr<platform::quic::Connection> conn, std::shared_ptr<FrameQueue> queue) {
    // Why the reading stopped, for the log of the session's end; empty when the link went first.
    std::string why;
    auto taker = std::make_shared<FrameTaker>(queue);
    try {
        for (;;) {
            auto room = queue->wait_room(taker->held());
            if (!co_await std::move(room)) break;
            // Returns once the queue is full (or the link went, or a frame is over the limit).
            auto read = stream->read_taking(taker);
            const bool more = co_await std::move(read);
            if (const auto over = taker->over()) {
                why = "the other device sent a frame of " + std::to_string(*over) + " bytes, over the limit of " +
                      std::to_string(kFrameLimit);
                break;
            }
            if (taker->gone()) break;
            if (!more) {
                if (!taker->in_frame() || !queue->dropped()) why = kFrameStreamEndedText;
                break;
            }
        }
    } catch (const std::exception& e) {
        // A read failure is the end of the peer's stream to the link.
        why = error_text(e);
    }
    queue->end(std::move(why));
    stream.reset();
    conn.reset();
}

}  // namespace ovik::sync
