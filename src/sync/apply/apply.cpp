#include "sync/apply/apply.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "backup/restore_commit.hpp"
#include "core/id_file_name.hpp"
#include "sync/apply/admission.hpp"
#include "sync/apply/apply_bodies.hpp"
#include "sync/apply/conflicts.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/merge.hpp"
#include "sync/apply/peer_delete.hpp"
#include "sync/apply/placement.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

std::string text_or_empty(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool body_matches_kind(const Entry& e, const json& body) {
    const auto& kind = e.kind;
    if (kind == "entry" || kind == "direct") {
        const auto spot = list_entry_locate(kind, e.id);
        if (!spot) return false;
        const auto key = json_field_text(*spot->row, body);
        return key && *key == spot->element;
    }
    if (kind == "device") {
        if (!body.is_object()) return false;
        auto d = body.find("device");
        return d != body.end() && d->is_string() && *d == e.id && device_body_reads(body);
    }
    if (kind == "setting") return body.is_string();
    if (kind == "folder_item") return text_or_empty(body, "kind") + ":" + text_or_empty(body, "item_id") == e.id;
    if (!body.is_object()) return false;
    auto id = body.find("id");
    return id != body.end() && id->is_string() && *id == e.id;
}

// The checks every incoming version passes before it is merged.
bool version_whole(const Entry& e, const json& body) {
    try {
        // Ids reach file names; one the local save road refuses is refused here too.
        core::id_file_name(e.id, "bad id");
        core::refuse_nul(e.kind, "bad kind");
    } catch (const std::exception&) {
        return false;
    }
    if (e.deleted) return body.is_null();
    if (!body_matches_kind(e, body)) return false;
    return sync_item_body_key(e.kind, body) == e.hash;
}

bool arrived_whole(const Incoming& in) { return version_whole(in.entry, in.body); }

// The conflicts the sender holds open for the item, as a merge listed them: each set-aside
// version must be marked set aside in the row it came with and arrive whole. Its stored version
// is this device's own where this device wrote it.
void set_aside_conflicts(const ApplyCtx& ctx, const Incoming& in, std::vector<ConflictRecord>& conflicts) {
    for (const auto& v : in.aside) {
        if (v.kept.empty() || v.hash == v.kept) continue;
        Entry lost;
        lost.kind = in.entry.kind;
        lost.id = in.entry.id;
        lost.hash = v.hash;
        lost.deleted = v.body.is_null();
        lost.device = v.device;
        const auto kept = set_aside_against(in.entry, lost);
        if (kept != v.kept || !version_whole(lost, v.body)) continue;
        ConflictRecord c;
        c.id = conflict_id(lost.kind, lost.id, v.kept, v.hash);
        c.loser = std::move(lost);
        c.winner_hash = v.kept;
        c.body = v.body;
        c.reason = c.loser.deleted ? "deleted" : "edit";
        c.mine = v.device == ctx.device;
        conflicts.push_back(std::move(c));
    }
}

NewConflictRow conflict_row(const ConflictRecord& c) {
    return {c.id,          c.loser.kind, c.loser.id, c.reason, c.mine, c.loser.device, c.winner_hash, c.loser.hash,
            c.body, c.branch};
}

struct FirstPass {
    std::vector<Incoming> writes;
    std::vector<Entry> deletions;
    std::vector<Entry> ledger_only;
    std::vector<ConflictRecord> conflicts;
    // Device records let in by this device's lobby approval, written as its own versions.
    std::set<std::pair<std::string, std::string>> vouched;
};

// `vouch`: an arrived version taken as it came is written as this device's own.
void decide(const ApplyCtx& ctx, const Incoming& in, FirstPass& pass, bool vouch) {
    const Entry& e = in.entry;
    const auto row = ledger_row_of(ctx.db, e.kind, e.id);
    std::optional<Entry> local;
    json local_body = nullptr;
    const Relation rel = row ? entry_relation(*row, e) : Relation::Diverged;
    if (!row) {
        if (auto source = branch_source_id(e.id)) {
            const auto source_row = ledger_row_of(ctx.db, e.kind, *source);
            if (auto c = fork_conflict_make(e, in.body, source_row)) pass.conflicts.push_back(std::move(*c));
        }
    } else if (row->deleted || rel != Relation::Diverged) {
        local = row;
    } else if (auto loaded = item_body_load(ctx, e.kind, e.id)) {
        local = row;
        local_body = std::move(loaded->body);
    }
    const BaseLookup base = [&ctx, kind = e.kind, id = e.id](const std::string& hash) {
        return merge_base_read(ctx.db, kind, id, hash);
    };
    auto out = merge_entry(local, local_body, e, in.body, base);
    if (out.entry) {
        if (!out.body) {
            pass.ledger_only.push_back(std::move(*out.entry));
        } else if (out.entry->deleted) {
            pass.deletions.push_back(std::move(*out.entry));
        } else {
            Incoming w;
            if (out.entry->hash == e.hash) w.times = in.times;
            if (vouch && out.entry->hash == e.hash) {
                out.entry = admission_vouched(*out.entry, ctx.device);
                pass.vouched.emplace(e.kind, e.id);
            }
            w.entry = std::move(*out.entry);
            w.body = std::move(*out.body);
            pass.writes.push_back(std::move(w));
        }
    }
    if (out.branch) pass.writes.push_back({std::nullopt, std::move(out.branch->first), std::move(out.branch->second)});
    if (out.conflict) pass.conflicts.push_back(std::move(*out.conflict));
    set_aside_conflicts(ctx, in, pass.conflicts);
}

}  // namespace

bool item_syncs(std::string_view kind, std::string_view id, bool has_settings) {
    static constexpr std::string_view kAlways[] = {"card",   "vode",        "forge", "story",     "lorebook",
                                                   "folder", "folder_item", "art",   "resolution"};
    if (std::find(std::begin(kAlways), std::end(kAlways), kind) != std::end(kAlways)) return true;
    if (!has_settings) return false;
    if (kind == "device") return true;
    if (kind == "direct" || kind == "entry") return list_entry_locate(kind, id).has_value();
    if (kind == "setting") return synced_setting_key(id);
    return false;
}

ApplyOutcome apply_entries(const ApplyCtx& ctx, bool has_settings, const std::vector<Incoming>& batch,
                           const AppliedNow& applied_now) {
    std::optional<library::BackupJob::Claim> claim;
    if (ctx.job) claim.emplace(ctx.job->take());
    auto hold = ctx.lock.exclusive();
    ApplyOutcome outcome;

    // A save recorded by no guard yet (or a file changed under the library) is recorded now, so
    // the merge sees it as this device's version instead of fast-forwarding over it.
    // Only the batch's own items are read again while nothing else moved the database since
    // the last apply: a library copied in batches is not scanned whole for every batch.
    std::vector<std::string> kinds;
    std::vector<ItemKey> items;
    for (const auto& in : batch) {
        if (!item_syncs(in.entry.kind, in.entry.id, has_settings)) continue;
        items.emplace_back(in.entry.kind, in.entry.id);
        if (std::find(kinds.begin(), kinds.end(), in.entry.kind) == kinds.end()) kinds.push_back(in.entry.kind);
    }
    if (!kinds.empty()) ledger_scan_batch(ctx, kinds, items);

    FirstPass pass;
    DeviceAdmissions admissions(ctx);
    for (const auto& in : batch) {
        if (!item_syncs(in.entry.kind, in.entry.id, has_settings)) continue;
        if (!arrived_whole(in)) {
            outcome.skipped.push_back(fmt::format("{} {}: damaged on the way", in.entry.kind, in.entry.id));
            continue;
        }
        Admitted admitted = Admitted::Listed;
        if (in.entry.kind == "device" && !in.entry.deleted) admitted = admissions.check(in.entry, in.body);
        if (admitted == Admitted::No) {
            outcome.skipped.push_back(fmt::format("device {}: {}", in.entry.id, kNotLetInText));
            continue;
        }
        decide(ctx, in, pass, admitted == Admitted::ByLobby);
    }

    std::vector<NewConflictRow> rows;
    for (const auto& c : pass.conflicts) {
        if (c.loser.kind == "art") continue;
        const json* current = nullptr;
        std::optional<LoadedBody> loaded;
        for (const auto& w : pass.writes)
            if (w.entry.kind == c.loser.kind && w.entry.id == c.loser.id) {
                current = &w.body;
                break;
            }
        if (!current) {
            loaded = item_body_load(ctx, c.loser.kind, c.loser.id);
            if (loaded) current = &loaded->body;
        }
        if (current && conflict_is_placement_only(ctx.db, c.loser.kind, c.body, *current, pass.writes)) continue;
        rows.push_back(conflict_row(c));
    }
    outcome.conflicts = conflicts_insert(ctx.db, rows);

    // A recorded row that is not an entry as it came was made here (a merge, a version kept
    // with what it stood against, a device record this device vouched for): the other devices
    // lack it, whichever road they sync by, so it is announced like a local save.
    std::map<std::pair<std::string_view, std::string_view>, const Entry*> sent;
    for (const auto& in : batch) sent.emplace(std::pair<std::string_view, std::string_view>(in.entry.kind, in.entry.id), &in.entry);
    const auto sent_here = [&sent, &pass](const Entry& e) {
        const auto it = sent.find({e.kind, e.id});
        return it != sent.end() && entry_equal(*it->second, e) && !pass.vouched.contains({e.kind, e.id});
    };

    // Each deletion's ledger row lands with it: a stop after it leaves the arrived deletion the
    // sender's, not one made here.
    std::vector<bool> deletion_recorded;
    for (const auto& d : pass.deletions) {
        const InCommit row = [&d, &sent_here](db::Connection& conn) {
            if (sent_here(d))
                apply_rows_on(conn, {d}, {});
            else
                apply_rows_on(conn, {}, {d});
        };
        deletion_recorded.push_back(delete_from_peer(ctx, d.kind, d.id, kWhyPeerDeleted, d.device, row));
    }

    const auto skipped_before = outcome.skipped.size();
    // The files the batch wrote are flushed, and then their record goes with the ledger rows (one
    // commit fewer); on any way out before that it goes alone once they are flushed, so no later
    // settling writes them over a save made after this batch. Files that could not be flushed
    // keep their record: the settling writes them again, and a later save of one drops it.
    backup::WrittenFiles owed;
    struct OwedDrop {
        db::Db& db;
        const backup::WrittenFiles& owed;
        ~OwedDrop() {
            if (owed.files.empty()) return;
            try {
                backup::written_files_flush(owed);
                writes_record_drop(db);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[sync] the record of a batch's written files could not be dropped: %s\n", e.what());
            }
        }
    } drop{ctx.db, owed};
    // The rows of what a write lands are recorded in its transaction; the rest after the files.
    BatchLedger early;
    early.record = [&sent_here](db::Connection& conn, const std::vector<Entry>& proven) {
        std::vector<Entry> taken, made;
        for (const auto& e : proven) (sent_here(e) ? taken : made).push_back(e);
        apply_rows_on(conn, taken, made);
    };
    auto written = apply_bodies(ctx, pass.writes, outcome.skipped, &owed, &early);
    outcome.written = written.size();
    for (const auto& e : written) outcome.applied.emplace_back(e.kind, e.id);
    for (const auto& d : pass.deletions) outcome.applied.emplace_back(d.kind, d.id);
    outcome.deleted = pass.deletions.size();
    if (applied_now && !outcome.applied.empty()) applied_now(outcome.applied);
    const bool writes_recorded = !owed.files.empty();
    try {
        backup::written_files_flush(owed);
    } catch (...) {
        // A flush that failed once may pass when tried again with the data lost: the record stays.
        owed.files.clear();
        throw;
    }

    // A conflict whose stored version is written again has nothing left to choose.
    const auto met = conflicts_met(ctx.db, written);
    std::vector<Entry> ledger;
    std::vector<Entry> made;
    for (auto& e : written) {
        const bool recorded = early.recorded.contains({e.kind, e.id, e.hash});
        if (sent_here(e)) {
            if (!recorded) ledger.push_back(std::move(e));
            continue;
        }
        outcome.made.emplace_back(e.kind, e.id);
        if (!recorded) made.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < pass.deletions.size(); ++i)
        if (!deletion_recorded[i]) (sent_here(pass.deletions[i]) ? ledger : made).push_back(pass.deletions[i]);
    for (const auto& e : pass.ledger_only) (sent_here(e) ? ledger : made).push_back(e);
    apply_commit(ctx.db, ledger, made, writes_recorded);
    backup::written_files_done(owed);
    owed.files.clear();
    for (auto& settled : conflicts_settle_met(ctx, met)) outcome.made.push_back(std::move(settled));
    // A body that failed half way may have left a change no ledger row tells of.
    ledger_mark_recorded(ctx, kinds, outcome.skipped.size() == skipped_before);

    for (const auto& in : batch) {
        if (!item_syncs(in.entry.kind, in.entry.id, has_settings)) continue;
        const auto row = ledger_row_of(ctx.db, in.entry.kind, in.entry.id);
        if (row && entry_equal(*row, in.entry)) continue;
        outcome.unmatched.emplace_back(in.entry.kind, in.entry.id);
        // The sender lacks this device's row, and so may the devices of other roads: it is
        // announced again. Not a version kept against another device's restore: that device
        // keeps its restore by design until the person settles it, and hearing ours again would
        // only have it kept again.
        if (row && !row->deleted && in.entry.event && row->hash != in.entry.hash) continue;
        // Its mark goes, so the note writer numbers it afresh, past what the sender applied.
        if (row) sync_state_delete(ctx.db, "chg\t" + in.entry.kind + "\t" + in.entry.id);
    }
    return outcome;
}

}  // namespace ovik::sync
