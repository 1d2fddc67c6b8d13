#include "sync/direct/direct_frames.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "core/error.hpp"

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

core::Bytes frame_wrap(const core::Bytes& frame) {
    const auto n = static_cast<std::uint32_t>(frame.size());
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

core::Task<void> frame_pump(std::shared_ptr<platform::quic::Stream> stream,
                            std::shared_ptr<platform::quic::Connection> conn, std::shared_ptr<FrameQueue> queue) {
    // Why the reading stopped, for the log of the session's end; empty when the link went first.
    std::string why;
    try {
        for (;;) {
            auto room = queue->wait_room(0);
            if (!co_await std::move(room)) break;
            auto head = frame_length_read(stream);
            const std::optional<std::size_t> n = co_await std::move(head);
            if (!n) {
                why = kFrameStreamEndedText;
                break;
            }
            if (*n > kFrameLimit) {
                why = "the other device sent a frame of " + std::to_string(*n) + " bytes, over the limit of " +
                      std::to_string(kFrameLimit);
                break;
            }
            auto body = frame_body_read(stream, *n, queue);
            std::optional<core::Bytes> frame = co_await std::move(body);
            if (!frame) {
                if (!queue->dropped()) why = kFrameStreamEndedText;
                break;
            }
            if (!queue->push(std::move(*frame))) break;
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
