#pragma once
// One direct session from its table entry to its end: the tie-break, the wait for a direct
// path, the stream, the link and its reader, the live session and the outcome's report.
#include <memory>
#include <optional>
#include <string>

#include "sync/direct/direct_sessions.hpp"

namespace ovik::sync {

struct DirectSessionStart {
    bool dialled = false;
    platform::quic::EndpointId own{};
    // The accepting side's stream and the peer's first frame, already proven.
    std::shared_ptr<platform::quic::Stream> stream;
    std::optional<core::Bytes> first_frame;
};

core::Task<void> direct_session_run(DirectCtx ctx, std::shared_ptr<platform::quic::Connection> conn,
                                    DirectSessionStart start);

// Writes the outcome's log line and sets the note: an error, the items that did not sync, or
// a clean end (the note cleared).
void direct_outcome_report(DirectTables& tables, const LiveEnd& outcome);

std::int64_t direct_unix_ms();

}  // namespace ovik::sync
