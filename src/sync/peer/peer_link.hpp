#pragma once
// What a live link (the direct link, the relay room) gives a peer session: records in both
// directions, framed by the link, and binding bytes that both ends of one link compute alike.
#include <optional>
#include <vector>

#include "core/runtime.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::sync {

class PeerLink {
public:
    virtual ~PeerLink() = default;
    // Frames and writes one record; a failure throws its text.
    virtual core::Task<void> send(SyncRecord record) = 0;
    // The next record read, or nothing at the end of the stream; a failure throws its text.
    virtual core::Task<std::optional<SyncRecord>> receive() = 0;
    virtual std::vector<std::uint8_t> binding() const = 0;
};

}  // namespace ovik::sync
