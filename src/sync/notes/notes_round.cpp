/*
 * Runs one whole round under sync_lock: it checks that sync is on, opens the transports, reads and
 * applies the other devices' notes, runs the devices step if wanted, takes a lobby turn and writes
 * this device's note. What the read step reports decides whether a note is written when the caller
 * did not ask for one. Errors caught per transport are collected in the summary and the round goes
 * on, while other errors end it.
 */
#include "sync/notes/notes_round.hpp"

#include <algorithm>

#include "backup/job.hpp"
#include "core/error.hpp"
#include "sync/control/control_record.hpp"
#include "sync/devices_step/devices_step.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/sync_reads.hpp"

namespace ovik::sync {
namespace {

constexpr std::int64_t kOutboxRenewMs = 2'160'000'000;  // 25 days

std::int64_t round_now(const core::Clock& clock) { return static_cast<std::int64_t>(core::unix_millis(clock.now())); }

}  // namespace

bool devices_step_wanted(vault::Vault& vault, db::Db& db, std::int64_t now) {
    // The checks run in order and the first that holds answers, so the outbox is loaded only when
    // no rotation runs and no poll is due. An entry aged 2,160,000,001 ms is due whatever its
    // `why`; one aged exactly 2,160,000,000 ms is not.
    if (rotation_load(vault, db)) return true;
    if (sync_db_with(db, "poll_due")) return true;
    for (const auto& k : outbox_load(vault, db))
        if (k.why == "join" || k.why.starts_with("grant:") || k.why.starts_with("joined:") || k.why.starts_with("denied:") ||
            now - k.at > kOutboxRenewMs)
            return true;
    return false;
}

void poll_due_clear(db::Db& db) { sync_state_delete(db, "poll_due"); }

RoundSummary sync_notes_round(const RoundIn& in, RoundFlags flags, bool manual) {
    (void)manual;  // widens the picture step, which joins the round with the pictures
    std::lock_guard hold(in.state.sync_lock);
    vault::Vault& vault = in.apply.vault;
    db::Db& db = in.apply.db;

    // A failing check counts as off, so the caller gets kSyncOffText instead of the check's own
    // text.
    bool on = false;
    try {
        on = sync_is_on_for_vault(vault, db);
    } catch (const Error&) {
    }
    if (!on) throw Error(kSyncOffText);
    auto key = sync_key_load(vault, db);
    if (!key) throw Error(kSyncOffText);
    KeyWipe wipe(*key);
    const SyncGroupKeys keys = gated_group_key(vault, db, *key, vault_scope_read());
    const std::string data_dir = in.root.get();

    RoundSummary summary;
    TransportNotes notes;
    const TransportList transports = transports_list(vault, db, in.folder, notes);
    summary.transports = transports.size();
    summary.slow = notes.wait;
    if (transports.empty()) return summary;
    // Decides the read and the lobby turn; the post step asks again, because the devices step runs
    // in between.
    const bool member = device_in_group(vault, db, in.state.devices, in.identity);

    bool post = flags.post;
    bool worked = false;
    if (member && (flags.check || flags.post)) {
        // The last member is the apply guard: it runs each apply step through the backup job's
        // guard.
        NotesCtx ctx{in.apply, keys, in.leased, in.applied, [&](const std::function<void()>& op) {
                         backup::backup_job_guard(in.job, in.root, data_dir, op);
                     }};
        const NotesRead read = sync_notes_read(ctx, transports);
        summary.from = read.from;
        summary.problems.insert(summary.problems.end(), read.texts.begin(), read.texts.end());
        for (const auto& [name, text] : read.errors) summary.problems.push_back(text);
        worked = read.worked;
        if (!post) {
            // Held only while the decision is made and the schedule updated, not during the post
            // itself.
            std::lock_guard schedule(in.schedule.mutex);
            const std::int64_t now = round_now(in.clock);
            post = read.got || read.worked || !in.schedule.pending || now - in.schedule.last_post >= kPostEveryMs;
            if (post) {
                in.schedule.pending = false;
                in.schedule.last_post = now;
            }
        }
        if ((read.stored != 0 || read.got) && in.emit) in.emit("sync://notes");
    }

    if (flags.screen || devices_step_wanted(vault, db, round_now(in.clock))) {
        ControlCtx control{vault, db, in.state.devices, in.identity, vault_scope_read(), in.clock};
        for (const auto& t : transports) {
            // Caught inside the loop, so one failing transport does not keep the next from its
            // turn.
            try {
                if (devices_step(control, in.state.pairing, *t.transport).joined)
                    ledger_scan(db, vault, in.identity.id, ScanScope::all());
            } catch (const Error& e) {
                summary.problems.push_back(e.what());
            }
        }
        poll_due_clear(db);
    }

    if (flags.lobby && member && in.lobby_turn) in.lobby_turn();

    if (post && device_in_group(vault, db, in.state.devices, in.identity)) {
        // Stays empty when the roster does not list this device, which the writer accepts.
        std::string name;
        for (const auto& m : roster_load(vault, db))
            if (m.device == in.identity.id) name = m.name;
        for (const auto& t : transports) {
            try {
                // The trailing 0 is the budget and leaves the size to generation_budget for this
                // transport.
                sync_note_write({vault, db, keys, in.state.devices, in.identity, name, t.name, *t.transport, round_now(in.clock),
                                 worked, 0});
            } catch (const Error& e) {
                summary.problems.push_back(e.what());
            }
        }
    }
    // Only a problem that equals this text as a whole sets the flag, so wrapping it in a longer
    // message would lose the slow-down.
    if (std::find(summary.problems.begin(), summary.problems.end(), "relay_slow_down") != summary.problems.end())
        summary.slow = true;
    return summary;
}

}  // namespace ovik::sync
