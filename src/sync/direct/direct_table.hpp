#pragma once
// The session table's entries and the tie-break between two connections of one pair.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sync/direct/direct_sessions.hpp"

namespace ovik::sync {

struct DirectSessionEntry {
    platform::quic::EndpointId peer{};
    std::shared_ptr<platform::quic::Connection> conn;
    std::string device;  // empty until the live session knows the peer
    std::string name;
    LiveStop stop;
    platform::quic::EndpointId dialler{};  // the endpoint that opened the connection
    std::uint64_t generation = 0;
};

inline constexpr std::string_view kReasonDone = "done";
inline constexpr std::string_view kReasonReplaced = "replaced";
inline constexpr std::string_view kReasonStopped = "stopped";

// The entry a new connection from `dialler` for `peer` would lose to, by the dialler ids
// alone: its connection and generation.
struct DirectRival {
    std::shared_ptr<platform::quic::Connection> conn;
    std::uint64_t generation = 0;
};
std::optional<DirectRival> direct_session_rival(DirectTables& tables, const platform::quic::EndpointId& peer,
                                                const platform::quic::EndpointId& dialler);

// Enters a new connection for `peer`. An entry already there keeps its place when its dialler
// id is smaller or equal (bytewise) and it is not the generation `silent` (one whose peer no
// longer answers on it); otherwise it is stopped and closed "replaced". With a `cap`, a peer
// without an entry is refused while the table holds that many. Answers the new entry's
// generation, or nothing when the new connection lost (the caller closes it "done").
std::optional<std::uint64_t> direct_session_claim(DirectTables& tables, const platform::quic::EndpointId& peer,
                                                  std::shared_ptr<platform::quic::Connection> conn,
                                                  const platform::quic::EndpointId& dialler, LiveStop stop,
                                                  std::optional<std::size_t> cap,
                                                  std::optional<std::uint64_t> silent = std::nullopt);

// Removes the peer's entry only while it still has that generation.
void direct_session_release(DirectTables& tables, const platform::quic::EndpointId& peer, std::uint64_t generation);

// Names the peer of the entry of that generation; false when it is gone.
bool direct_session_name(DirectTables& tables, const platform::quic::EndpointId& peer, std::uint64_t generation,
                         const std::string& device, const std::string& name);

std::size_t direct_session_count(DirectTables& tables);

// Records that the session with `device` ended on its own at `now_ms`.
void direct_ended_record(DirectTables& tables, const std::string& device, std::int64_t now_ms);

}  // namespace ovik::sync
