#pragma once
// The direct link's wire: frames of a 4-byte big-endian length and one sync record, read into
// buffers that grow as the bytes arrive (never sized from the length up front).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "sync/direct/frame_queue.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::sync {

inline constexpr std::size_t kFrameLimit = std::size_t{64} << 20;      // inclusive
inline constexpr std::size_t kFirstFrameLimit = std::size_t{64} << 10;  // before the peer is proven
inline constexpr const char* kFrameStreamEndedText = "the other device ended its stream";

// The link id: both endpoint ids, the bytewise smaller first (own first when equal).
std::vector<std::uint8_t> direct_link_id(const platform::quic::EndpointId& own, const platform::quic::EndpointId& peer);

// The length prefix and the frame, in one buffer. With `more`, the frame goes on with that
// many bytes sent after these (a record's body, not copied in here).
core::Bytes frame_wrap(const core::Bytes& frame, std::size_t more = 0);

// One frame of at most `limit` bytes; nothing at the end of the stream or when the length is
// over the limit. With a queue, waits for room in it as the frame grows. Throws the stream's
// read failure.
core::Task<std::optional<core::Bytes>> frame_read(std::shared_ptr<platform::quic::Stream> stream, std::size_t limit,
                                                 std::shared_ptr<FrameQueue> queue);

// The record a frame off the queue holds (record_header_read's answers and refusals).
SyncRecord frame_record(Frame frame);

// The link's reader: frames from the stream into the queue until the stream ends, fails,
// brings a frame over the limit or the link is gone; then ends the queue, saying which of
// the first three it was. Holds the connection while it reads.
core::Task<void> frame_pump(std::shared_ptr<platform::quic::Stream> stream,
                            std::shared_ptr<platform::quic::Connection> conn, std::shared_ptr<FrameQueue> queue);

}  // namespace ovik::sync
