#pragma once
// The sync commands around the notes rounds: Sync now, the other devices' unsynced changes,
// the first copy's progress, and the phone-only folder picker.
#include "db/data_root.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "remote/remote.hpp"
#include "sync/round/notes_round.hpp"

namespace ovik::sync {

void register_round_commands(ipc::CommandTable& table);

// A round over the application's states: the page told through `events`, items open on this
// desktop left alone. The references outlive the round.
RoundCtx round_ctx_of(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, library::BackupJob& job,
                      db::DataRoot& root, media::ImagesDir& images, remote::Remote& remote,
                      ipc::EventSink& events);

}  // namespace ovik::sync
