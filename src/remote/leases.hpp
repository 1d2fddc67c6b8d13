#pragma once
// Write leases: one device at a time changes an item ("vode:", "card:" or "book:" and its id,
// or "shared"), for 90 s after its last take, claim or write. The desktop claims what it
// shows; phones take leases through the relay or explicitly.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "remote/remote.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

inline constexpr std::uint64_t kLeaseSecs = 90;

// Sets the key's lease to {owner, holder, now + 90}, replacing any it had.
void lease_put(std::map<std::string, Lease>& leases, const std::string& key, const std::string& owner, const std::string& holder,
               std::uint64_t now);

struct LeaseCheck {
    std::optional<std::string> refused_by;  // the live foreign lease's holder
    bool changed_hands = false;
};
// A remote write under `key` by `owner`: refused while another owner's lease is live, else
// taken (or refreshed). The caller holds the lock.
LeaseCheck rpc_lease_check(std::map<std::string, Lease>& leases, const std::string& key, const std::string& owner,
                           const std::string& holder, std::uint64_t now);
// Removes the leases ended by `now`; the keys of those a phone held.
std::vector<std::string> leases_sweep_expired(std::map<std::string, Lease>& leases, std::uint64_t now);

// Every 5 s, until the server's state is gone: lapsed phone leases end with remote://lease.
void lease_sweeper_spawn(core::Runtime& rt, std::weak_ptr<RemoteShared> shared,
                         std::chrono::steady_clock::duration period = std::chrono::seconds(5));

HttpReply lease_take_route(RemoteShared& s, const HttpRequest& req);
HttpReply lease_release_route(RemoteShared& s, const HttpRequest& req);

// What the desktop shows ("vode:<id>", "card:<id>"), claimed for 90 s whether or not the
// server runs; on a running server the desktop's leases become exactly these.
void lease_claim_local(Remote& remote, const std::optional<std::string>& vode, const std::optional<std::string>& card,
                       std::uint64_t now);
// Whether the desktop holds the item now ("art" counts as "card"). For sync.
bool desktop_claims(Remote& remote, const std::string& kind, const std::string& id, std::uint64_t now);

// For moves to another vault: the holder of the first live phone lease among `keys`, or
// nothing (then, with `take`, each key is claimed for the desktop).
std::optional<std::string> desktop_leases(Remote& remote, const std::vector<std::string>& keys, bool take, std::uint64_t now);

}  // namespace ovik::remote
