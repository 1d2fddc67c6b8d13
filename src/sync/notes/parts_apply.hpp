#pragma once
// The receiving side of the parts of large changes: one other device's part records on one
// transport, kept only as complete generations, their pieces joined, the items above that
// device's applied mark applied, and the mark moved over what is now applied.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sync/apply/apply_types.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/notes/note_apply.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

// Runs one apply step in the backup job's slot (or fails as the slot refuses).
using ApplyGuard = std::function<void(const std::function<void()>&)>;

// What reading and applying other devices' changes needs, for one open vault.
struct NotesCtx {
    const ApplyCtx& apply;  // the vault, its Db and this device's id
    const SyncGroupKeys& keys;
    LeaseLookup leased;
    AppliedHook applied;
    ApplyGuard guard;
};

struct PartsApplied {
    std::vector<std::string> texts;
    std::uint64_t taken = 0;
    std::uint64_t conflicts = 0;
    bool had_items = false;    // a complete generation held items above the mark
    bool had_records = false;  // the content box held part records of the device
    bool retry = false;        // the device's note is to be fetched again later
};

std::string applied_key(std::string_view device);

PartsApplied sync_parts_apply(const NotesCtx& ctx, SyncTransport& transport, const Seen& seen);

}  // namespace ovik::sync
