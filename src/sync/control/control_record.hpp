#pragma once
// Control records: the small sealed records devices of a group exchange about joins,
// refusals, key grants, rotations and departures, in the library's join box (reachable with
// the data key alone) or in the group box of one group key. Every record posted with
// control_record_send is also kept in the outbox (Kept), which renews or takes it down later.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/member_records.hpp"
#include "sync/transport/sync_transport.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// This device in the open vault, as control-record work needs it. Blocking work: the
// references are to states that outlive the call.
struct ControlCtx {
    vault::Vault& vault;
    db::Db& db;
    DeviceFiles& files;
    DeviceIdentity identity;
    VaultScopeRead scope;
    const core::Clock& clock;  // tests move it by hand

    // Now in whole seconds as milliseconds, as every control record and outbox entry has it.
    std::int64_t now_ms() const;
};

// The open vault's sync id as the group keys are scoped by it.
VaultScopeRead vault_scope_read();

// The box of a control record: the join box, or the group box of one group key (wiped when
// the value goes).
struct ControlBox {
    std::optional<core::Key> epoch;

    static ControlBox join() { return {}; }
    static ControlBox group(const core::Key& key) { return {key}; }
    ~ControlBox() {
        if (epoch) core::wipe(*epoch);
    }
};

struct ControlPosted {
    std::uint64_t seq = 0;
    std::optional<core::Key> del_secret;  // join box only: nothing else can make it again
    ~ControlPosted() {
        if (del_secret) core::wipe(*del_secret);
    }
};

// One record as read: its sender and its opened body.
struct ReadRecord {
    std::string from;
    nlohmann::json body;
};

inline constexpr std::size_t kDeviceIdLength = 32;
// Readers of the join box look at this many of the newest records of a kind.
inline constexpr std::size_t kJoinBoxReadLimit = 64;

// The box id on this transport, after the gate (kGateOffText while it blocks).
std::string control_box_address(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box);

// Seals and posts one record; nothing goes into the outbox. A control kind over
// kControlRecordLimit once framed fails with the size sentence and posts nothing.
ControlPosted control_record_post(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box,
                                  std::string_view kind, const nlohmann::json& body);

// control_record_post, then a Kept entry at the end of the outbox.
void control_record_send(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box, std::string_view kind,
                         const nlohmann::json& body, const std::string& why, const std::optional<std::string>& about);

// The box's records of `kind` from senders with 32-character ids, newest seq first, at most
// `limit`, opened; records that do not open or parse are passed over.
std::vector<ReadRecord> control_records_read(ControlCtx& ctx, SyncTransport& transport, const ControlBox& box,
                                             std::string_view kind, bool include_own,
                                             std::optional<std::size_t> limit);

// Takes the entry's copy down from its box. "a damaged outbox entry" for an epoch that is no key.
void kept_take_down(ControlCtx& ctx, SyncTransport& transport, const Kept& entry);

}  // namespace ovik::sync
