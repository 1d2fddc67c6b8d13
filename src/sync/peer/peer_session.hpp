#pragma once
// The session two devices of a group run over a live link: a symmetric handshake in which
// each side proves it holds the group secret, the vault's data key and the device key the
// roster knows for it, then sealed records both ways, delivered in order and never twice
// (within a session and, through `sync_peers`, across sessions).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/peer/peer_link.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

inline constexpr std::size_t kHeldRecordLimit = 4096;
// The most opened bytes the records held out of order may come to together: one record of the
// largest size a record opens to, not 4096 of them.
inline constexpr std::size_t kHeldBytesLimit = kRecordInflateLimit;

// The services a session uses; each outlives the runtime.
struct PeerServices {
    core::Runtime& rt;
    db::Db& db;
    vault::Vault& vault;
    DeviceFiles& files;
};

// A record accepted from the peer, opened, waiting for its predecessor.
struct HeldRecord {
    std::uint64_t seq = 0;
    std::string kind;
    core::Bytes plaintext;
};

// One session per connection, used by that connection's task alone.
struct PeerSession {
    PeerSession(PeerServices services, std::unique_ptr<PeerLink> link)
        : services(services), link(std::move(link)) {}

    PeerServices services;
    std::unique_ptr<PeerLink> link;
    std::deque<std::pair<std::string, core::Bytes>> queue;  // accepted, not yet taken
    std::optional<std::string> peer;                        // set by the first record received
    SyncGroupKeys keys;
    DeviceIdentity identity;
    std::uint64_t sent_prev = 0;
    std::uint64_t recv_last = 0;
    std::map<std::uint64_t, HeldRecord> held;  // by prev: arrived before their predecessor
    std::size_t held_bytes = 0;                // their plaintexts together
    std::size_t held_bytes_limit = kHeldBytesLimit;
};

struct PeerInfo {
    std::string device;
    core::Key public_key{};
    std::string name;  // at most 80 characters
};

// A roster member as the handshake sees it: its key, or nothing when it was removed or its
// key does not decode. A device missing from the table is not in the group.
using RosterTable = std::map<std::string, std::optional<core::Key>>;

// Checks that this device is an active member, builds the roster table and runs the handshake.
core::Task<PeerInfo> peer_session_start(std::shared_ptr<PeerSession> s, SyncGroupKeys keys, DeviceIdentity identity);

// The handshake. A peer the roster does not list is refused like a removed one: the group
// key alone does not make a device a member.
core::Task<PeerInfo> peer_session(std::shared_ptr<PeerSession> s, core::Key peer_key, core::Key device_secret,
                                  std::string own_name, RosterTable roster);

// Seals the value under the next seq and sends it.
core::Task<void> record_seal_next(std::shared_ptr<PeerSession> s, std::string kind, nlohmann::json value);
// The same for a value already written as JSON text (members kept in the writer's order).
core::Task<void> record_seal_text(std::shared_ptr<PeerSession> s, std::string kind, std::string text);

// The next record's value, or nothing when the peer closed the stream.
core::Task<std::optional<nlohmann::json>> session_next(std::shared_ptr<PeerSession> s, std::string expected_kind);

// Takes one received record in: opened, then queued in seq order or held for its predecessor.
core::Task<void> records_receive(std::shared_ptr<PeerSession> s, SyncRecord record);

// Stores the last seq accepted from the peer, so a later session refuses what this one took.
// A failure is only logged.
core::Task<void> peer_session_end(std::shared_ptr<PeerSession> s);

}  // namespace ovik::sync
