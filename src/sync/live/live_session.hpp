#pragma once
// The live session two linked devices run while a link between them is up: each sends its
// manifest and picture list, pushes what the other lacks, merges what arrives in batches,
// trades pictures on request, and from then on pushes every save as it is answered.
#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/group/group_key.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/notes/note_apply.hpp"
#include "sync/peer/live_run.hpp"
#include "sync/peer/peer_link.hpp"
#include "sync/state/process_state.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// What a session works on; every reference outlives the runtime.
struct LiveServices {
    core::Runtime& rt;
    SyncState& state;
    VaultSyncLocks& locks;
    vault::Vault& vault;
    db::Db& db;
    library::BackupJob& job;
    db::DataRoot& root;
    media::ImagesDir& images;
    LeaseLookup leased;                          // items open on a phone wait
    std::function<DeviceIdentity()> identity;    // this device's identity for the open vault
    VaultScopeRead scope;                        // which vault the group key is gated to
    ipc::EventSink* events = nullptr;            // the page's events; none in some tests
    const core::Clock& clock = core::system_clock();
    // How long one turn waits for the peer.
    std::chrono::milliseconds turn{25};
};

// Runs until the stop flag is set, the peer ends its stream, or the first failure (its text).
core::Task<LiveEnd> live_session_run(LiveServices sv, std::unique_ptr<PeerLink> link, LiveStop stop, PeerKnown known);

}  // namespace ovik::sync
