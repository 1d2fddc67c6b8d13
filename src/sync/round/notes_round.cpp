#include "sync/round/notes_round.hpp"

#include <algorithm>
#include <iostream>

#include "backup/job.hpp"
#include "core/error.hpp"
#include "sync/devices_step/devices_step.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/history_start.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/parts_apply.hpp"
#include "sync/pictures/pics_exchange.hpp"
#include "sync/pictures/pics_receive.hpp"
#include "sync/state/sync_context.hpp"

namespace ovik::sync {
namespace {

constexpr const char* kDamagedPictureText = "a damaged picture";

// Set for as long as the round holds the mailbox lock.
struct BusyMark {
    std::atomic<bool>& busy;
    explicit BusyMark(std::atomic<bool>& b) : busy(b) { busy.exchange(true); }
    ~BusyMark() { busy.exchange(false); }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
};

void direct_logged(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        std::cerr << "[sync] direct: " << error_text(e) << "\n";
    }
}

void problem_add(RoundSummary& summary, std::string text, std::optional<RelayRefusal> refusal = std::nullopt) {
    if (summary.problems.empty()) summary.first_refusal = refusal;
    if (refusal == RelayRefusal::SlowDown) summary.slow = true;
    summary.problems.push_back(std::move(text));
}

// Runs a per-transport step; its failure is one of the round's problems.
template <class F>
void noted(RoundSummary& summary, F&& step) {
    try {
        step();
    } catch (const backup::ApplyPutOff&) {
        // Sync's own writes kept the slot: a later round writes this, and nothing failed.
    } catch (const RelayRefused& e) {
        problem_add(summary, error_text(e), e.kind());
    } catch (const std::exception& e) {
        problem_add(summary, error_text(e));
    }
}

bool post_decision(SyncSchedule& schedule, const NotesRead& read, std::int64_t now) {
    std::lock_guard hold(schedule.mu);
    const bool post = read.got || read.worked || !schedule.pending || now - schedule.last_post >= kPostSettleMs;
    if (post) {
        schedule.pending = false;
        schedule.last_post = now;
    }
    return post;
}

std::string own_name(vault::Vault& vault, db::Db& db, const std::string& me) {
    for (const auto& m : roster_load(vault, db))
        if (m.device == me) return m.name;
    return {};
}

}  // namespace

bool devices_step_wanted(vault::Vault& vault, db::Db& db, std::int64_t now) {
    if (rotation_load(vault, db)) return true;
    if (sync_state_fetch(db, "poll_due")) return true;
    for (const auto& kept : outbox_load(vault, db)) {
        const std::string_view why = kept.why;
        if (why == "join" || why.starts_with("grant:") || why.starts_with("joined:") || why.starts_with("denied:")) return true;
        if (now - kept.at > kOutboxStaleMs) return true;
    }
    return false;
}

namespace {

// A second pass's findings added to the first's.
void summary_merge(RoundSummary& into, RoundSummary again) {
    for (auto& name : again.from)
        if (std::find(into.from.begin(), into.from.end(), name) == into.from.end()) into.from.push_back(std::move(name));
    if (into.problems.empty()) {
        into.problems = std::move(again.problems);
        into.first_refusal = again.first_refusal;
    } else {
        for (auto& text : again.problems)
            if (std::find(into.problems.begin(), into.problems.end(), text) == into.problems.end())
                into.problems.push_back(std::move(text));
    }
    into.transports = std::max(into.transports, again.transports);
    into.slow = into.slow || again.slow;
    into.left = std::move(again.left);
}

RoundSummary round_pass(const RoundCtx& ctx, RoundFlags flags, bool manual) {
    SyncState& state = ctx.state;
    vault::Vault& vault = ctx.vault;
    db::Db& db = ctx.db;
    std::lock_guard mailbox(state.sync_lock);
    BusyMark busy(state.round_busy);

    bool on = false;
    try {
        on = sync_is_on_for_vault(vault, db);
    } catch (const std::exception&) {
        // Not decidable counts as off.
    }
    if (!on) throw SyncOff();
    const DeviceIdentity identity = ctx.identity ? ctx.identity() : sync_context_get(state, ctx.root);
    auto key = sync_key_load(vault, db);
    if (!key) throw SyncOff();
    KeyWipe wipe(*key);
    const SyncGroupKeys keys = gated_group_key(vault, db, *key, vault_scope_read());
    const std::string data_dir = ctx.root.get();

    RoundSummary summary;
    TransportNotes notes;
    const TransportList list = transports_list(vault, db, ctx.open, notes);
    if (notes.wait) summary.slow = true;
    if (notes.failure) problem_add(summary, *notes.failure);
    summary.transports = list.size();
    // A relay that asks to wait or cannot be reached now is still a way the notes go.
    state.live_unsent.round(data_dir, !list.empty() || notes.wait || notes.failure);
    if (list.empty()) return summary;

    (void)ctx.images.get();  // no images folder ends the round
    const bool member = device_in_group(vault, db, state.devices, identity);

    // Every apply step runs in the backup job's slot, on the vault the round started with. A
    // live session's batch in the slot is not waited for here, under `sync_lock`: what it keeps
    // out is left, and the round waits for it after this pass.
    const ApplyGuard guard = [&ctx, &summary, data_dir](const std::function<void()>& op) {
        try {
            backup::backup_job_guard(ctx.job, ctx.root, data_dir, std::chrono::milliseconds(0), op);
        } catch (const backup::ApplyPutOff&) {
            summary.left.any = true;
            throw;
        }
    };
    const AppliedHook applied = [&ctx](const std::vector<std::pair<std::string, std::string>>& items) {
        if (ctx.applied && !items.empty()) ctx.applied(items);
    };
    const ApplyCtx apply{data_dir, identity.id, db, vault, ctx.images, ctx.locks.of(data_dir), &state.pics};
    const PicsStore store{db, vault, ctx.images};

    bool post = flags.post;
    bool worked = false;
    if (member && (flags.check || flags.post)) {
        if (state.round.direct_ensure) direct_logged(state.round.direct_ensure);
        const NotesRead read = sync_notes_read(NotesCtx{apply, keys, ctx.leased, applied, guard}, list);
        summary.from = read.from;
        summary.left.from = read.put_off;
        for (const auto& text : read.texts) problem_add(summary, text);
        for (std::size_t i = 0; i < read.errors.size(); ++i) problem_add(summary, read.errors[i].second, read.refusals[i]);
        worked = read.worked;
        if (!flags.post) post = post_decision(state.schedule, read, round_now_ms(ctx.clock));
        if ((read.stored != 0 || read.got) && ctx.notes) {
            try {
                ctx.notes();
            } catch (const std::exception&) {
                // The page may be gone; the round goes on.
            }
        }
        if (read.stored != 0 || manual) {
            bool damaged = false;
            for (const auto& t : list)
                noted(summary, [&] {
                    const PicsPass pass =
                        sync_pics_apply_parts(store, keys, identity.id, *t.transport, state.pics_pending, guard);
                    damaged = damaged || pass.damaged;
                    applied(pass.changes);
                });
            if (damaged) problem_add(summary, kDamagedPictureText);
        }
        if (flags.check && state.round.direct_run)
            direct_logged([&] { state.round.direct_run(vault, db, identity, round_now_ms(ctx.clock)); });
    }

    if (flags.screen || devices_step_wanted(vault, db, round_now_ms(ctx.clock))) {
        ControlCtx control{vault, db, state.devices, identity, vault_scope_read(), ctx.clock};
        for (const auto& t : list) {
            bool joined = false;
            noted(summary, [&] { joined = devices_step(control, state.pairing, *t.transport).joined; });
            if (joined) {
                // This device just entered a group: what the library holds becomes its first changes.
                library_history_start(ctx.locks.of(data_dir), db, vault, identity.id);
            }
        }
        sync_state_delete(db, "poll_due");
    }

    if (flags.lobby && member && state.round.lobby_turn) {
        try {
            state.round.lobby_turn(vault, db, identity);
        } catch (const std::exception&) {
            // The lobby turn's outcome is not looked at.
        }
    }

    if (post && device_in_group(vault, db, state.devices, identity)) {
        const std::string name = own_name(vault, db, identity.id);
        const auto addr = state.round.addr_snapshot ? state.round.addr_snapshot() : std::nullopt;
        const PicsRegisters registers{state.pics_pending, state.pics_requested};
        for (const auto& t : list) {
            const RecordPoster poster{vault, keys, state.devices, identity, *t.transport};
            noted(summary, [&] { sync_pics_exchange(store, poster, t.name, round_now_ms(ctx.clock), registers); });
            noted(summary, [&] {
                sync_note_write({vault, db, keys, state.devices, identity, name, t.name, *t.transport, round_now_ms(ctx.clock), worked, 0});
            });
            if (addr && state.round.addr_post)
                noted(summary, [&] { state.round.addr_post(poster, db, t.name, round_now_ms(ctx.clock), *addr); });
        }
    }
    return summary;
}

}  // namespace

RoundSummary sync_notes_round(const RoundCtx& ctx, RoundFlags flags, bool manual) {
    RoundSummary summary = round_pass(ctx, flags, manual);
    // The wait for a live session's write runs without `sync_lock`, so the lobby's answers and
    // the other mailbox commands go on meanwhile; the notes are then read once more.
    const auto deadline = std::chrono::steady_clock::now() + ctx.slot_wait;
    while (summary.left.any && ctx.job.sync_writes_gone_by(deadline))
        summary_merge(summary, round_pass(ctx, RoundFlags{.check = true}, manual));
    return summary;
}

}  // namespace ovik::sync
