#pragma once
// The link a direct session hands the live session: records framed on the connection's one
// stream, sent only while the path is direct.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/quic/quic_endpoint.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/frame_queue.hpp"
#include "sync/peer/peer_link.hpp"

namespace ovik::sync {

inline constexpr const char* kRelayedText = "Only a relayed connection to the other device was possible, so sync did not use it.";
inline constexpr const char* kBrokeText = "The direct connection broke: ";

class DirectLink : public PeerLink {
public:
    // `frame_limit`: the largest frame sent, which is what the other side reads.
    DirectLink(std::shared_ptr<FrameQueue> queue, std::vector<std::uint8_t> link_id,
               std::shared_ptr<platform::quic::Stream> stream, std::shared_ptr<platform::quic::Connection> conn,
               std::size_t frame_limit = kFrameLimit);
    ~DirectLink() override;
    DirectLink(const DirectLink&) = delete;
    DirectLink& operator=(const DirectLink&) = delete;

    // Returns while up to 1 MiB of what was sent still waits in the stream, in order: a break
    // then throws at a later send, and the stream's end reaches the reader as before.
    core::Task<void> send(SyncRecord record) override;
    core::Task<std::optional<SyncRecord>> receive() override;
    core::Task<Received> receive_within(std::chrono::milliseconds limit) override;
    std::function<void()> waker() override;
    std::vector<std::uint8_t> binding() const override { return link_id_; }

private:
    // Whether the link may use the connection now; throws the relayed sentence once the path
    // has not been direct for 2 s. A closed connection counts as direct: its reads and writes
    // then fail or end as they do.
    bool path_ok();

    std::shared_ptr<FrameQueue> queue_;
    std::vector<std::uint8_t> link_id_;
    std::optional<std::chrono::steady_clock::time_point> relayed_since_;
    std::shared_ptr<platform::quic::Stream> stream_;
    std::shared_ptr<platform::quic::Connection> conn_;
    std::size_t frame_limit_;
};

}  // namespace ovik::sync
