/*
 * Connects the page's sync commands to the round code and builds the context a round runs with.
 * `sync_now` runs a round on that context, while `sync_notes` and `sync_progress` only report,
 * through a shared gate that answers early when the open vault has no sync. `sync_event` runs no
 * round itself: it sets a schedule flag or sends the loop a signal. The callbacks in the context
 * refer to the application's states, so a round reaches the page through them.
 */
#include "sync/round/round_commands.hpp"

#include "sync/live/changed_here.hpp"

#include "core/clock.hpp"
#include "db/data_root.hpp"
#include "ipc/event_sink.hpp"
#include "library/backup_job.hpp"
#include "media/images_dir.hpp"
#include "remote/leases.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/live/changed_here.hpp"
#include "sync/notes/notes_status.hpp"
#include "sync/round/schedule_loop.hpp"
#include "sync/round/sync_now.hpp"
#include "sync/state/process_state.hpp"
#include "sync/state/sync_context.hpp"

namespace ovik::sync {
namespace {

using Json = nlohmann::ordered_json;

void emit_quietly(ipc::EventSink& events, const std::string& name, const Json& payload) {
    try {
        events.emit(name, payload);
    } catch (const std::exception&) {
        // The page may be gone; what was written stays written.
    }
}

Json sync_now(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, library::BackupJob& job,
              db::DataRoot& root, media::ImagesDir& images, remote::Remote& remote,
              ipc::EventSink& events) {
    // The context is a temporary that lives until this whole expression ends, so it covers the
    // full run.
    return sync_now_json(sync_now_run(round_ctx_of(state, locks, vault, db, job, root, images, remote, events)));
}

// The page's signals: it came back, it left, its Sync screen opened or closed.
void sync_event(SyncState& state, std::string kind, std::optional<bool> on) {
    // Only the flag is set: the loop is not woken, so a screen refresh comes with the next signal
    // or timeout. A missing `on` counts as closed, and an unknown kind does nothing.
    if (kind == "screen") {
        std::lock_guard hold(state.schedule.mu);
        state.schedule.screen_open = on.value_or(false);
    } else if ((kind == "focus" || kind == "away") && state.loop) {
        state.loop->send(kind == "focus" ? SyncSignal::Focus : SyncSignal::Away);
    }
}

// Sync off for the open vault answers `off`; otherwise `body` with this device's id and now.
template <class Body>
Json when_on(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root, Json off, Body&& body) {
    // Tested before the identity is fetched, so a vault without sync is answered without one.
    if (!sync_is_on_for_vault(vault, db)) return off;
    const DeviceIdentity identity = sync_context_get(state, root);
    return body(identity.id, round_now_ms(core::system_clock()));
}

Json sync_notes(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root) {
    return when_on(state, vault, db, root, Json::array(), [&](const std::string& me, std::int64_t now) {
        return Json::parse(peer_views_text(banner(vault, db, me, now)));
    });
}

Json sync_progress(SyncState& state, vault::Vault& vault, db::Db& db, db::DataRoot& root) {
    // An empty Progress gives the same object with two empty arrays, so the page reads one shape
    // whether sync is on or off.
    return when_on(state, vault, db, root, progress_json({}), [&](const std::string& me, std::int64_t now) {
        return progress_json(still_coming(vault, db, me, now, &state.live_pending, state.pics_pending.progress(db)));
    });
}

// The desktop has no folder picker of its own: the page takes a typed or browsed path.
Json sync_folder_pick() { throw Error("Choose a folder with Browse on a computer."); }

}  // namespace

RoundCtx round_ctx_of(SyncState& state, VaultSyncLocks& locks, vault::Vault& vault, db::Db& db, library::BackupJob& job,
                      db::DataRoot& root, media::ImagesDir& images, remote::Remote& remote,
                      ipc::EventSink& events) {
    // The braces fill RoundCtx in declaration order and stop after `leased`, so `identity`,
    // `clock` and `slot_wait` keep their defaults. A member inserted in between would shift what
    // follows it.
    return RoundCtx{state, locks, vault, db, job, root, images, sync_transports_open(state),
                    [&state, &db, &events](const std::vector<std::pair<std::string, std::string>>& items) {
                        changed_here(state.live_channels, db, items, &events);
                    },
                    [&events] { emit_quietly(events, "sync://notes", nullptr); },
                    [&remote](std::string_view kind, std::string_view id) {
                        // The time is read on each call, so a claim is judged when the round asks
                        // and not when the context was built.
                        return remote::desktop_claims(remote, std::string(kind), std::string(id), core::now_secs());
                    }};
}

void register_round_commands(ipc::CommandTable& t) {
    t.sync("sync_event", sync_event, {"kind", "on?"});
    t.async("sync_now", sync_now);
    t.async("sync_notes", sync_notes);
    t.async("sync_progress", sync_progress);
    t.async("sync_folder_pick", sync_folder_pick);
}

}  // namespace ovik::sync
