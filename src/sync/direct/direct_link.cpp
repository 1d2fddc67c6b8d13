#include "sync/direct/direct_link.hpp"

#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "sync/direct/direct_frames.hpp"

namespace ovik::sync {

namespace {

constexpr auto kRelayedGrace = std::chrono::seconds(2);
constexpr auto kRelayedStep = std::chrono::milliseconds(50);
constexpr auto kReceiveStep = std::chrono::milliseconds(250);
// How much of what was sent may still wait in the stream when a send returns: the stack then
// never runs dry between two records, and a send is still held once that much is queued.
constexpr std::size_t kSendAhead = std::size_t{1} << 20;

core::Task<void> link_sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

DirectLink::DirectLink(std::shared_ptr<FrameQueue> queue, std::vector<std::uint8_t> link_id,
                       std::shared_ptr<platform::quic::Stream> stream, std::shared_ptr<platform::quic::Connection> conn,
                       std::size_t frame_limit)
    : queue_(std::move(queue)),
      link_id_(std::move(link_id)),
      stream_(std::move(stream)),
      conn_(std::move(conn)),
      frame_limit_(frame_limit) {}

DirectLink::~DirectLink() { queue_->drop(); }

bool DirectLink::path_ok() {
    if (conn_->path_direct() || conn_->closed()) {
        relayed_since_.reset();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!relayed_since_) relayed_since_ = now;
    if (now - *relayed_since_ >= kRelayedGrace) throw Error(kRelayedText);
    return false;
}

core::Task<void> DirectLink::send(SyncRecord record) {
    while (!path_ok()) {
        auto wait = link_sleep(kRelayedStep);
        co_await std::move(wait);
    }
    // The length and the header, then the body as it is: the frame is never copied whole.
    std::vector<core::Bytes> wire(2);
    wire[1] = std::move(record.body);
    record.body = {};
    {
        // The other side ends the link on a frame over the limit: such a record is not sent.
        const core::Bytes head = record_frame(record, true);
        link_frame_check(head.size() + wire[1].size(), frame_limit_);
        wire[0] = frame_wrap(head, wire[1].size());
    }
    std::optional<std::string> failure;
    try {
        auto write = stream_->write_parts_ahead(std::move(wire), kSendAhead);
        co_await std::move(write);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (failure) throw Error(kBrokeText + *failure);
}

core::Task<PeerLink::Received> DirectLink::receive_within(std::chrono::milliseconds limit) {
    if (!path_ok()) {
        auto wait = link_sleep(limit);
        co_await std::move(wait);
        co_return Received{Received::Kind::NothingYet, {}};
    }
    auto pop = queue_->pop_within(limit);
    FrameQueue::Popped got = co_await std::move(pop);
    if (got.timed_out) co_return Received{Received::Kind::NothingYet, {}};
    if (!got.frame) co_return Received{Received::Kind::End, {}};
    co_return Received{Received::Kind::Record, frame_record(std::move(*got.frame))};
}

std::function<void()> DirectLink::waker() {
    return [queue = std::weak_ptr<FrameQueue>(queue_)] {
        if (auto q = queue.lock()) q->wake();
    };
}

core::Task<std::optional<SyncRecord>> DirectLink::receive() {
    for (;;) {
        auto next = receive_within(kReceiveStep);
        Received got = co_await std::move(next);
        if (got.kind == Received::Kind::Record) co_return std::move(got.record);
        if (got.kind == Received::Kind::End) co_return std::nullopt;
    }
}

}  // namespace ovik::sync
