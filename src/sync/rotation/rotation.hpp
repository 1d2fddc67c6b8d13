#pragma once
// Moving the group to a new key that the devices left out never receive. Any remaining member
// can drive it: each devices step reads the `rekey` and `regrant` records of the old key's box,
// takes the winning key, serves members who lack it and finishes once the acks are in; the
// issuer then retires the old key. All of it runs under `sync_lock`, once per transport.
#include <string>

#include "core/crypto.hpp"
#include "sync/control/control_record.hpp"
#include "sync/rotation/rotation_rules.hpp"

namespace ovik::sync {

inline constexpr const char* kDamagedRotationStateText = "damaged rotation state";
inline constexpr const char* kDamagedRotationText = "a damaged rotation";

// SHA-256 of the key's 32 bytes, 64 lower-case hex digits: how rotation records name a key.
std::string epoch_hash(const core::Key& key);

// Whether this device is among the devices left out. A device that finds itself so marks its
// own roster entry removed and does nothing else.
bool rotation_step(ControlCtx& ctx, SyncTransport& transport);

// A new random key sealed to every remaining member with a readable public key, sent as a
// `rekey` into the old key's box; the new key.
core::Key rekey_issue(ControlCtx& ctx, SyncTransport& transport, const core::Key& old, const DeviceSet& removed);

// Puts the new key in force: stored, the devices left out marked removed, the rotation state
// saved, and an `ack` into the new key's box.
void rotation_start(ControlCtx& ctx, SyncTransport& transport, const core::Key& old, const core::Key& fresh,
                    const DeviceSet& removed);

// Ends the rotation once every device it waits for acknowledged the key; "sync is off"
// without a group key.
void rotation_finish(ControlCtx& ctx, SyncTransport& transport);

}  // namespace ovik::sync
