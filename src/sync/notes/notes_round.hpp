#pragma once
// One notes round for the open vault over every mailbox this device has, holding sync_lock
// throughout: the other devices' notes read and applied, the devices step when wanted, a lobby
// turn, and this device's own note posted. Steps of other parts (lobby, pictures, the direct
// link) are seams that stay empty until those parts fill them.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "db/data_root.hpp"
#include "library/backup_job.hpp"
#include "sync/apply_types.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/notes/note_apply.hpp"
#include "sync/process_state.hpp"
#include "sync/transports.hpp"

namespace ovik::sync {

struct RoundFlags {
    bool check = false;   // read the other devices' notes
    bool screen = false;  // the Sync screen is open: run the devices step
    bool post = false;    // read, and post this device's note in any case
    bool lobby = false;   // take one lobby turn
};

struct RoundSummary {
    std::vector<std::string> from;  // devices whose entries were taken
    std::vector<std::string> problems;
    std::uint64_t transports = 0;
    bool slow = false;
};

// When the last note was posted and whether local changes wait for one; the schedule loop
// keeps it, the round decides posts with it.
struct PostSchedule {
    std::mutex mutex;
    bool pending = false;
    std::int64_t last_post = 0;
};

inline constexpr std::int64_t kPostEveryMs = 300'000;
inline constexpr const char* kSyncOffText = "Sync is off for this vault.";

struct RoundIn {
    SyncState& state;
    const ApplyCtx& apply;  // the open vault: data folder, Db, images, sync lock, change feed
    DeviceIdentity identity;
    library::BackupJob& job;
    db::DataRoot& root;
    FolderOpen folder;
    PostSchedule& schedule;
    const core::Clock& clock;
    LeaseLookup leased;
    AppliedHook applied;
    std::function<void(std::string_view event)> emit;  // page events without payload
    std::function<void()> lobby_turn;                  // empty until the lobby exists
};

// The devices step is due: a rotation runs, a poll was asked for, or the outbox holds a join,
// grant, joined or denied entry or one older than 25 days.
bool devices_step_wanted(vault::Vault& vault, db::Db& db, std::int64_t now);
void poll_due_clear(db::Db& db);

// Fails with kSyncOffText, or the text of the step that ends the round (see the summary for
// the problems it went on after).
RoundSummary sync_notes_round(const RoundIn& in, RoundFlags flags, bool manual);

}  // namespace ovik::sync
