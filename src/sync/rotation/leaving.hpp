#pragma once
// The ways a device stops being part of its group: a member removes it (the rest rotate to a
// key it never gets), it turns sync off itself (it posts the off record that makes the
// designated member rotate), or the group moved on without it, which it notices as stale.
#include <functional>
#include <mutex>
#include <string>

#include "sync/control/control_record.hpp"
#include "sync/control/grants.hpp"
#include "sync/mailboxes/transports.hpp"
#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

inline constexpr const char* kCannotRemoveSelfText = "This device cannot remove itself.";
inline constexpr const char* kDeviceNotInSyncText = "That device is not in sync.";

// Whether this device is left behind on its key (and then marks it so): a `retired` record in
// the key's box while no `rekey` or `regrant` there holds a grant for it.
bool stale_records_apply(ControlCtx& ctx, SyncTransport& transport);

// Leaves `device` out of a new key, over the relay when listed, else the first transport.
void sync_remove_device_work(ControlCtx& ctx, const TransportList& transports, const std::string& device);

// Posts the off record (a `rekey` removing only this device) into the current key's box,
// without an outbox entry.
void sync_disable_work(ControlCtx& ctx, SyncTransport& transport);

// Turning sync off, the part that tells the others: for a member, under `sync_lock`, this
// device's change note comes off every transport (a failure is logged, "[sync] turning off: "),
// then the off record goes out over the relay when listed, else the first transport. Whether
// the others were told; a failure (no transport, the gate, posting) is thrown.
using NoteRetire = std::function<void(const NamedTransport&, const SyncGroupKeys&)>;
bool sync_off_tell(ControlCtx& ctx, std::mutex& sync_lock, const TransportOpen& open, const NoteRetire& note_retire);

}  // namespace ovik::sync
