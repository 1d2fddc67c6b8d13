#include "sync/apply/apply.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "backup/restore_commit.hpp"
#include "core/id_file_name.hpp"
#include "sync/apply/admission.hpp"
#include "sync/apply/apply_bodies.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/merge.hpp"
#include "sync/apply/peer_delete.hpp"
#include "sync/apply/placement.hpp"
#include "sync/apply/standing_show.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;
using Key = std::pair<std::string, std::string>;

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

NewConflictRow conflict_row(const ConflictRecord& c) {
    return {c.id,          c.loser.kind, c.loser.id, c.reason, c.mine, c.loser.device, c.winner_hash, c.loser.hash,
            c.body, c.branch};
}

// What the batch decided of one item beyond its row: what stands beside the row then, the key
// of what this device holds, whether the item's sender lacks some of it (so it is announced as
// a change made here), and the conflicts what stands gives (none decided: the item's conflicts
// stay as they are).
struct ItemPlan {
    std::vector<Version> beside;
    std::vector<Entry> standing;
    std::string key;
    bool announce = false;
    std::optional<std::vector<ConflictRecord>> conflicts;
};

struct FirstPass {
    std::vector<Incoming> writes;
    std::vector<Entry> deletions;
    std::vector<Entry> ledger_only;
    std::vector<ConflictRecord> restores;  // versions kept out against another device's restore
    std::map<Key, ItemPlan> plans;
    std::vector<Incoming> branches;  // chats a fork parted off, merged in after the batch's items
    std::vector<HeadRecord> heads;   // merge bases a sender sent, and the heads of the chats that stand
};

// What the sender holds of the item: its row (unless a merged chat) and what stands beside it.
std::vector<Version> sender_versions(const Incoming& in) {
    std::vector<Version> out;
    if (!merge_row(in.entry)) out.push_back({in.entry, in.body});
    for (const auto& v : in.standing)
        if (v.entry.kind == in.entry.kind && v.entry.id == in.entry.id && version_whole(v.entry, v.body)) out.push_back(v);
    return out;
}

std::set<std::string> ids_of(const std::vector<Version>& versions) {
    std::set<std::string> out;
    for (const auto& v : versions) out.insert(version_id(v.entry));
    return out;
}

// `vouch`: an arrived version taken as it came is written as this device's own.
void decide(const ApplyCtx& ctx, const Incoming& in, FirstPass& pass, bool vouch) {
    const Entry& e = in.entry;
    const Key key{e.kind, e.id};
    const auto row = ledger_row_of(ctx.db, e.kind, e.id);
    const std::vector<Version> sent = sender_versions(in);
    const std::string key_sent = standing_key(entries_of(sent));

    std::vector<Version> here;  // what stands here now; the row's body is read only when needed
    if (row) {
        if (!merge_row(*row)) here.push_back({*row, nullptr});
        for (auto& v : standing_beside_read(ctx.db, e.kind, e.id)) here.push_back(std::move(v));
    }
    ItemPlan& plan = pass.plans[key];
    const auto key_here = [&] { return row ? standing_key(entries_of(here)) : std::string(); };

    // A version recorded after a restore on its device does not stand over a live one here: the
    // person chooses. What stands here is not announced again to that device, which keeps its
    // restore by design until its person settles it: hearing ours again would only keep it again.
    if (e.event && row && !row->deleted) {
        const bool known = std::any_of(here.begin(), here.end(), [&](const Version& v) {
            return v.entry.hash == e.hash || version_seen(v.entry, e);
        });
        if (!known) {
            pass.restores.push_back(conflict_record("restore", *row, e, in.body, false));
            plan.key = key_here();
            return;
        }
    }

    std::map<std::string, json> shipped;
    for (const auto& b : in.bases) shipped.emplace(b.hash, b.head);
    if (chat_like_kind(e.kind))
        // What the sender could join by, this device can too from now on.
        for (const auto& [h, head] : shipped)
            if (!merge_base_read(ctx.db, e.kind, e.id, h)) pass.heads.push_back({e.kind, e.id, h, head});

    std::vector<Version> standing = standing_absorb(here, sent);
    if (row && ids_of(standing) == ids_of(here)) {
        plan.key = key_here();
        plan.announce = plan.key != key_sent;
        return;
    }
    // The library's body of the row, where the row still stands beside other versions.
    if (row && !merge_row(*row) && standing.size() > 1) {
        const auto row_id = version_id(*row);
        for (auto it = standing.begin(); it != standing.end(); ++it) {
            if (version_id(it->entry) != row_id || it->entry.deleted) continue;
            if (auto loaded = item_body_load(ctx, e.kind, e.id)) {
                it->body = std::move(loaded->body);
            } else {
                // The item is gone here although its row is live: it stands no more.
                standing.erase(it);
            }
            break;
        }
    }
    const BaseLookup base = [&ctx, &shipped, kind = e.kind, id = e.id](const std::string& hash) -> std::optional<json> {
        if (auto here_base = merge_base_read(ctx.db, kind, id, hash)) return here_base;
        if (const auto it = shipped.find(hash); it != shipped.end()) return it->second;
        return std::nullopt;
    };
    Shown shown = standing_show(standing, base, ctx.device);
    if (chat_like_kind(e.kind)) {
        for (const auto& v : standing)
            if (!v.entry.deleted && v.body.is_object()) pass.heads.push_back({e.kind, e.id, v.entry.hash, without_messages(v.body)});
    }
    if (vouch && !shown.row.deleted && shown.row.hash == e.hash) {
        std::vector<Entry> beside;
        for (const auto& v : standing)
            if (version_id(v.entry) != version_id(shown.row)) beside.push_back(v.entry);
        shown.row = admission_vouched(shown.row, beside, ctx.device);
        shown.conflicts.clear();
        standing = {Version{shown.row, shown.body}};
    }

    const std::string shown_id = version_id(shown.row);
    for (const auto& v : standing)
        if (merge_row(shown.row) || version_id(v.entry) != shown_id) plan.beside.push_back(v);
    plan.standing = entries_of(standing);
    plan.key = standing_key(plan.standing);
    plan.announce = plan.key != key_sent;
    plan.conflicts = std::move(shown.conflicts);

    if (shown.row.deleted) {
        if (row && !row->deleted)
            pass.deletions.push_back(std::move(shown.row));
        else
            pass.ledger_only.push_back(std::move(shown.row));
    } else if (row && !row->deleted && row->hash == shown.row.hash) {
        pass.ledger_only.push_back(std::move(shown.row));
    } else {
        Incoming w;
        if (shown.row.hash == e.hash) w.times = in.times;
        w.entry = std::move(shown.row);
        w.body = std::move(shown.body);
        pass.writes.push_back(std::move(w));
    }
    for (auto& [entry, body] : shown.branches) {
        Incoming b;
        b.entry = std::move(entry);
        b.body = std::move(body);
        pass.branches.push_back(std::move(b));
    }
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
    // A version made here since the last batch leaves the conflicts it was made after.
    conflicts_follow_saves(ctx.db);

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
    // The chats forks parted off, as versions of items of their own (a branch made on several
    // devices is one version; one deleted or gone on since is not made again).
    // Every version of one branch the batch gives is decided at once, with what the batch
    // brought of that item: deciding them apart, the last would stand alone.
    std::set<Key> branched;
    for (std::size_t i = 0; i < pass.branches.size(); ++i) {
        if (!branched.emplace(pass.branches[i].entry.kind, pass.branches[i].entry.id).second) continue;
        Incoming b = pass.branches[i];
        const Key key{b.entry.kind, b.entry.id};
        const auto same = [&key](const Entry& e) { return e.kind == key.first && e.id == key.second; };
        for (std::size_t j = i + 1; j < pass.branches.size(); ++j)
            if (same(pass.branches[j].entry)) b.standing.push_back({pass.branches[j].entry, pass.branches[j].body});
        if (pass.plans.contains(key)) {
            for (const auto& in : batch)
                if (same(in.entry)) {
                    for (auto& v : sender_versions(in)) b.standing.push_back(std::move(v));
                    b.bases.insert(b.bases.end(), in.bases.begin(), in.bases.end());
                }
            std::erase_if(pass.writes, [&same](const Incoming& w) { return same(w.entry); });
            std::erase_if(pass.deletions, same);
            std::erase_if(pass.ledger_only, same);
            pass.plans.erase(key);
        }
        decide(ctx, b, pass, false);
        // A branch made here is announced as made here: no device of the batch sent it.
        auto& plan = pass.plans[{b.entry.kind, b.entry.id}];
        if (plan.conflicts) plan.announce = true;
    }

    // The conflicts: each item's follow what stands there; those kept against a restore are
    // added. One a placement alone parts is no conflict.
    const auto current_of = [&](const std::string& kind, const std::string& id) -> std::optional<json> {
        for (const auto& w : pass.writes)
            if (w.entry.kind == kind && w.entry.id == id) return w.body;
        if (auto loaded = item_body_load(ctx, kind, id)) return std::move(loaded->body);
        return std::nullopt;
    };
    const auto wanted = [&](const ConflictRecord& c) {
        if (c.loser.kind == "art") return false;
        const auto current = current_of(c.loser.kind, c.loser.id);
        return !current || !conflict_is_placement_only(ctx.db, c.loser.kind, c.body, *current, pass.writes);
    };
    std::vector<NewConflictRow> rows;
    for (const auto& [item, plan] : pass.plans) {
        if (!plan.conflicts) continue;
        std::vector<NewConflictRow> given;
        for (const auto& c : *plan.conflicts)
            if (wanted(c)) given.push_back(conflict_row(c));
        auto conn = ctx.db.lock();
        db::Transaction tx(*conn);
        for (auto& r : conflicts_follow(*conn, item.first, item.second, given, plan.standing)) rows.push_back(std::move(r));
        tx.commit();
    }
    for (const auto& c : pass.restores)
        if (wanted(c)) rows.push_back(conflict_row(c));
    outcome.conflicts = conflicts_insert(ctx.db, rows);
    if (!pass.heads.empty()) heads_store(ctx.db, pass.heads);

    // Each row recorded with what stands beside it; as taken when this device holds what its
    // sender holds, else as made here, so the next note announces it (the sender, and the
    // devices of other roads, lack it).
    const auto write_of = [&pass](const Entry& e) {
        const auto it = pass.plans.find({e.kind, e.id});
        if (it == pass.plans.end()) return ledger_write_of(e);
        return LedgerWrite{e, it->second.beside, it->second.key};
    };
    const auto made_here = [&pass](const Entry& e) {
        const auto it = pass.plans.find({e.kind, e.id});
        return it != pass.plans.end() && it->second.announce;
    };
    const auto split = [&](const std::vector<Entry>& entries, std::vector<LedgerWrite>& taken, std::vector<LedgerWrite>& made) {
        for (const auto& e : entries) (made_here(e) ? made : taken).push_back(write_of(e));
    };

    // Each deletion's ledger row lands with it: a stop after it leaves the arrived deletion the
    // sender's, not one made here.
    std::vector<bool> deletion_recorded;
    for (const auto& d : pass.deletions) {
        const InCommit row = [&d, &split](db::Connection& conn) {
            std::vector<LedgerWrite> taken, made;
            split({d}, taken, made);
            apply_rows_on(conn, taken, made);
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
    early.record = [&split](db::Connection& conn, const std::vector<Entry>& proven) {
        std::vector<LedgerWrite> taken, made;
        split(proven, taken, made);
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

    std::vector<Entry> rest;
    for (auto& e : written)
        if (!early.recorded.contains({e.kind, e.id, e.hash})) rest.push_back(std::move(e));
    for (std::size_t i = 0; i < pass.deletions.size(); ++i)
        if (!deletion_recorded[i]) rest.push_back(pass.deletions[i]);
    for (const auto& e : pass.ledger_only) rest.push_back(e);
    std::vector<LedgerWrite> taken, made;
    split(rest, taken, made);
    apply_commit(ctx.db, taken, made, writes_recorded);
    backup::written_files_done(owed);
    owed.files.clear();
    // A body that failed half way may have left a change no ledger row tells of.
    ledger_mark_recorded(ctx, kinds, outcome.skipped.size() == skipped_before);

    // What this device holds that a sender lacks is announced again (its mark goes, so the note
    // writer numbers it afresh, past what the sender applied); it is not the sender's as sent.
    std::set<Key> told;
    const auto tell = [&](const Key& item) {
        if (!told.insert(item).second) return;
        outcome.made.push_back(item);
        sync_state_delete(ctx.db, "chg\t" + item.first + "\t" + item.second);
    };
    for (const auto& in : batch) {
        if (!item_syncs(in.entry.kind, in.entry.id, has_settings)) continue;
        const Key item{in.entry.kind, in.entry.id};
        const auto row = ledger_row_of(ctx.db, item.first, item.second);
        const auto plan = pass.plans.find(item);
        const bool lacks = plan != pass.plans.end() && plan->second.announce;
        if (!row || !entry_equal(*row, in.entry) || lacks) outcome.unmatched.push_back(item);
        if (!row || !lacks) continue;
        tell(item);
    }
    for (const auto& item : branched)
        if (const auto plan = pass.plans.find(item); plan != pass.plans.end() && plan->second.announce) tell(item);
    return outcome;
}

}  // namespace ovik::sync
