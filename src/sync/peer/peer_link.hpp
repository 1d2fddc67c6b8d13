#pragma once
// What a live link (the direct link, the relay room) gives a peer session: records in both
// directions, framed by the link, and binding bytes that both ends of one link compute alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::sync {

// Thrown by a link's `send` before any byte went out: the record's frame passes the most the
// other side reads. The link lives on; the record goes another way or not at all.
class RecordTooLarge : public Error {
public:
    using Error::Error;
};

// Throws RecordTooLarge when a frame of `bytes` passes `limit`.
inline void link_frame_check(std::size_t bytes, std::size_t limit) {
    if (bytes > limit)
        throw RecordTooLarge("a record of " + std::to_string(bytes) + " bytes passes the link's limit of " +
                             std::to_string(limit) + " bytes");
}

class PeerLink {
public:
    virtual ~PeerLink() = default;
    // Frames and writes one record; a failure throws its text (RecordTooLarge when nothing
    // was written).
    virtual core::Task<void> send(SyncRecord record) = 0;
    // The next record read, or nothing at the end of the stream; a failure throws its text.
    virtual core::Task<std::optional<SyncRecord>> receive() = 0;
    // The next record within `limit`: a record, nothing yet (the limit passed, the link lives
    // on) or the end of the stream; a failure throws its text.
    struct Received {
        enum class Kind : std::uint8_t { Record, NothingYet, End } kind = Kind::End;
        SyncRecord record;
    };
    virtual core::Task<Received> receive_within(std::chrono::milliseconds limit) = 0;
    // A call that ends the receive_within waiting then (or the next one) early, with nothing
    // yet, unless a record is there: any thread, never blocks, and harmless once the link is
    // gone. Empty when the link has none: its waits run to their limit.
    virtual std::function<void()> waker() { return {}; }
    // The link id: both ends of one link compute the same bytes.
    virtual std::vector<std::uint8_t> binding() const = 0;
};

}  // namespace ovik::sync
