#pragma once
// One notes round for the open vault over every mailbox this device has: read and apply the
// other devices' notes and pictures, answer the group's control records when that is due, take
// a lobby turn, and post this device's pictures and change note. It holds `sync_lock` for its
// whole length, so rounds and mailbox commands run one after the other; only a wait for a live
// session's write runs between two such passes, without it. Blocking.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "db/data_root.hpp"
#include "db/db.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/mailboxes/transports.hpp"
#include "sync/notes/note_apply.hpp"
#include "sync/relay/relay_refused.hpp"
#include "sync/state/process_state.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

struct RoundFlags {
    bool check = false;   // read the other devices' notes, run the direct worker once
    bool screen = false;  // the Sync screen is open: run the devices step in any case
    bool post = false;    // read, and post this device's note in any case
    bool lobby = false;   // take one lobby turn
};

// What a live session's write kept out of the round: it holds the backup slot for each batch,
// and what could not be written meanwhile waits for a later round.
struct RoundLeft {
    std::vector<std::string> from;  // names of the devices whose items wait
    bool any = false;               // something waits (items or pictures)
};

struct RoundSummary {
    std::vector<std::string> from;      // devices whose entries were taken
    std::vector<std::string> problems;  // what failed on the way; the round went on
    std::uint64_t transports = 0;
    bool slow = false;  // the relay asked this device to wait
    std::optional<RelayRefusal> first_refusal;  // the relay's refusal the first of `problems` is, if one
    RoundLeft left;
};

// The application's states a round works on.
struct RoundCtx {
    SyncState& state;
    VaultSyncLocks& locks;
    vault::Vault& vault;
    db::Db& db;
    library::BackupJob& job;
    db::DataRoot& root;
    media::ImagesDir& images;
    TransportOpen open;
    // The page's events `sync://applied` (items sync wrote) and `sync://notes`; may be empty.
    std::function<void(const std::vector<std::pair<std::string, std::string>>&)> applied;
    std::function<void()> notes;
    LeaseLookup leased;  // items open on a phone are left alone
    // This device's identity for the open vault; empty: the one of the application's data folder.
    std::function<DeviceIdentity()> identity;
    const core::Clock& clock = core::system_clock();
    // How long a round waits, after its own pass, for a live session's write to let go of the
    // backup slot before it reads the notes again.
    std::chrono::milliseconds slot_wait = library::BackupJob::sync_wait;
};

// Now in milliseconds since 1970; 0 before it.
inline std::int64_t round_now_ms(const core::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

inline constexpr std::int64_t kPostSettleMs = 300'000;
inline constexpr std::int64_t kOutboxStaleMs = 2'160'000'000;  // 25 days

// Whether the devices step is due without the Sync screen: a rotation runs, a poll was asked
// for, or the outbox holds an entry that waits for an answer or is old.
bool devices_step_wanted(vault::Vault& vault, db::Db& db, std::int64_t now);

// Fails with the texts of the round's preconditions, reader and bookkeeping; per-transport
// failures go to `problems`. What a live session's write kept out is waited for up to
// `slot_wait` without `sync_lock`, and then read again in a round of its own; what is still
// left after that is in `left`.
RoundSummary sync_notes_round(const RoundCtx& ctx, RoundFlags flags, bool manual);

}  // namespace ovik::sync
