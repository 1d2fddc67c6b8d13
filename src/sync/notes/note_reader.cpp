#include "sync/notes/note_reader.hpp"

#include <algorithm>

#include "backup/job.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "sync/control/control_record.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/addr_publish.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/records/sync_record.hpp"
#include "sync/relay/relay_refused.hpp"

namespace ovik::sync {
namespace {

void error_add(NotesRead& out, const std::string& transport, const Error& e) {
    out.errors.emplace_back(transport, e.what());
    const auto* refused = dynamic_cast<const RelayRefused*>(&e);
    out.refusals.push_back(refused != nullptr ? std::optional(refused->kind()) : std::nullopt);
}

// Stores the record's note when it is newer than the stored one and reads; true when stored.
bool note_take(const NotesCtx& ctx, const SyncRecord& r) {
    const std::string key = std::string(kNoteKeyPrefix) + r.device;
    if (auto stored = sync_db_with(ctx.apply.db, key)) {
        try {
            if (seen_read(*stored).seq >= r.seq) return false;  // stale or replayed
        } catch (const Error&) {
            // An unreadable stored note counts as none: this one takes its place.
        }
    }
    Note note;
    try {
        const auto plain = sync_record_open(ctx.keys, r, "note", r.device, 0);
        note = note_read(core::json_text(plain));
    } catch (const Error&) {
        return false;
    }
    if (note.v != 1 || note.device != r.device) return false;
    sync_state_set(ctx.apply.db, key, seen_text(Seen{r.seq, std::move(note)}));
    return true;
}

// Each transport marks a device's note handled for itself: one that keeps failing leaves the
// others' fetches done, not to be made again every round.
std::string handled_key(const std::string& device, const std::string& transport) {
    return "handled:" + device + "\t" + transport;
}

std::uint64_t highest_mark(const Note& note) {
    std::uint64_t out = 0;
    if (note.marks)
        for (const auto& m : *note.marks) out = std::max(out, m.seq);
    return out;
}

}  // namespace

std::uint64_t note_handled_seq(db::Db& db, const std::string& device) {
    std::uint64_t out = 0;
    for (const auto& [key, value] : sync_state_scan(db, "handled:" + device + "\t")) out = std::max(out, lenient_u64(value));
    return out;
}

bool listed_version_held(const Entry& here, const std::vector<Entry>& beside, const std::string& device, const Note& note,
                         std::size_t i) {
    if (note.marks && i < note.marks->size()) {
        std::vector<Entry> standing = beside;
        if (!merge_row(here)) standing.push_back(here);
        return holds_marked(standing, (*note.marks)[i].hash);
    }
    // A listed number alone names a version only as the device that wrote it: a higher number
    // here may be a version that parted from it, which the fetch lets the merge meet.
    const std::int64_t ver = note.pending[i].ver;
    const auto as_listed = [&](const Entry& e) { return e.ver == ver && e.device == device; };
    return (!merge_row(here) && as_listed(here)) || std::any_of(beside.begin(), beside.end(), as_listed);
}

bool note_lists_lacking(db::Db& db, const std::string& device, const Note& note) {
    const auto beside = standing_beside_entries(db);
    static const std::vector<Entry> none;
    for (std::size_t i = 0; i < note.pending.size(); ++i) {
        const auto& p = note.pending[i];
        const auto row = sync_items_read(db, p.kind, p.id);
        if (!row) return true;
        const auto b = beside.find({p.kind, p.id});
        if (!listed_version_held(row->entry, b == beside.end() ? none : b->second, device, note, i)) return true;
    }
    return false;
}

NotesRead sync_notes_read(const NotesCtx& ctx, const TransportList& transports) {
    NotesRead out;
    const std::string& me = ctx.apply.device;
    for (const auto& [name, transport] : transports) {
        std::uint64_t stored = 0;
        try {
            const std::string box = transport->address_box(ctx.apply.vault, BoxSpec::group(ctx.keys));
            for (const auto& r : transport->read_new(box)) {
                if (r.device == me) continue;
                if (r.kind == "note" && r.device.size() == kDeviceIdLength) {
                    if (note_take(ctx, r)) ++stored;
                } else if (r.kind == "addr") {
                    direct_addr_take(ctx.keys, ctx.apply.db, me, r);
                } else if (r.kind == "rekey") {
                    poll_due_mark(ctx.apply.db);
                }
            }
            // Only now: a run ended above reads the same records again, and the stored seqs
            // pass over what was taken.
            transport->read_commit(box);
            out.stored += stored;
        } catch (const Error& e) {
            error_add(out, name, e);
        }
    }

    for (const auto& seen : sync_note_load(ctx.apply.vault, ctx.apply.db, me)) {
        const std::string& device = seen.note.device;
        TransportList owed;
        for (const auto& named : transports)
            if (seen.seq > lenient_u64(sync_db_with(ctx.apply.db, handled_key(device, named.name)))) owed.push_back(named);
        if (owed.empty()) continue;
        if (seen.note.more == 0) {
            if (seen.note.pending.empty()) continue;
            if (!note_lists_lacking(ctx.apply.db, device, seen.note)) {
                // Everything listed is here (it came by another road, or a version made from
                // it stands): this device's next note says so, and the other stops announcing it.
                // Every listed change being held, so is each up to the highest number a mark gives
                // (a note without marks gives none).
                const std::uint64_t reach = highest_mark(seen.note);
                if (reach > lenient_u64(sync_db_with(ctx.apply.db, applied_key(device))))
                    sync_state_set(ctx.apply.db, applied_key(device), std::to_string(reach));
                for (const auto& [name, transport] : owed)
                    sync_state_set(ctx.apply.db, handled_key(device, name), std::to_string(seen.seq));
                continue;
            }
        }
        bool taken_here = false;
        for (const auto& [name, transport] : owed) {
            bool ok = false;
            try {
                auto got = sync_parts_apply(ctx, *transport, seen);
                out.texts.insert(out.texts.end(), got.texts.begin(), got.texts.end());
                out.taken += got.taken;
                out.conflicts += got.conflicts;
                out.worked = out.worked || got.had_items;
                taken_here = taken_here || got.taken > 0;
                ok = !got.retry;
            } catch (const backup::ApplyPutOff&) {
                // Sync's own writes kept the slot: the next round applies these.
                if (std::find(out.put_off.begin(), out.put_off.end(), seen.note.name) == out.put_off.end())
                    out.put_off.push_back(seen.note.name);
            } catch (const Error& e) {
                error_add(out, name, e);
            }
            if (ok) sync_state_set(ctx.apply.db, handled_key(device, name), std::to_string(seen.seq));
        }
        if (taken_here) {
            out.from.push_back(seen.note.name);
            out.got = true;
        }
    }
    return out;
}

}  // namespace ovik::sync
