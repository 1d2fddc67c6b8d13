/*
 * Fetches one device's part records, opens them, rebuilds the complete generations and applies the
 * items above the stored mark. `mark` stays fixed as the filter for the whole call while `reach`
 * collects how far the new mark may go, and it is stored only after the apply steps have returned,
 * so an apply that throws leaves the old mark and the items come again.
 */
#include "sync/notes/parts_apply.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/part_groups.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/records/sync_record.hpp"

namespace ovik::sync {

std::string applied_key(std::string_view device) { return "applied:" + std::string(device); }

PartsApplied sync_parts_apply(const NotesCtx& ctx, SyncTransport& transport, const Seen& seen) {
    const std::string& device = seen.note.device;
    const std::string box = transport.address_box(ctx.apply.vault, BoxSpec::content(ctx.keys));
    std::vector<SyncRecord> records = transport.list(box);
    std::erase_if(records, [&](const SyncRecord& r) { return r.kind != "changes" || r.device != device; });
    PartsApplied out;
    // Returns before had_records is set, so the caller can tell an empty box from one whose parts
    // were unreadable or incomplete.
    if (records.empty()) return out;

    std::vector<Part> parts;
    for (const auto& r : records) {
        try {
            const auto plain = sync_record_open(ctx.keys, r, "changes", device, 0);
            parts.push_back(part_read(core::json_text(plain)));
        } catch (const Error&) {
            // Not sealed for this group, damaged, or not a part: passed over.
        }
    }
    const auto generations = complete_generations(std::move(parts));
    out.had_records = true;
    const bool has_settings = settings_table_exists(ctx.apply.db);
    const std::uint64_t mark = lenient_u64(sync_db_with(ctx.apply.db, applied_key(device)));

    std::uint64_t reach = mark;
    NoteApplyOut step;
    for (const auto& g : generations) {
        std::vector<Item> fresh;
        for (const auto& it : g.items)
            if (it.seq > mark) fresh.push_back(it);
        if (!fresh.empty()) {
            auto run = [&] { note_items_apply(ctx.apply, fresh, seen.note, g.at, has_settings, ctx.leased, ctx.applied, step); };
            if (ctx.guard)
                ctx.guard(run);
            else
                run();
            out.had_items = true;
        }
        // The mark moves only over generations that join up with it. With mark 10, a generation
        // from 8 up to 15 moves reach to 15 and one from 15 up to 20 moves it to 20; one from 25
        // has its items applied but leaves reach at 20.
        if (g.from <= reach) reach = std::max(reach, g.upto);
    }
    if (!step.held_back.empty()) {
        // The mark must stay below the lowest item held back, or that item would be filtered out
        // next time. With reach 20 and items 14 and 17 held back, reach becomes 13.
        std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [key, seq] : step.held_back) lowest = std::min(lowest, seq);
        reach = std::min(reach, lowest == 0 ? 0 : lowest - 1);
    }
    // The mark never goes backwards: a reach pulled down below it is not stored.
    if (reach > mark) sync_state_set(ctx.apply.db, applied_key(device), std::to_string(reach));
    out.texts = std::move(step.texts);
    out.taken = step.taken;
    out.conflicts = step.conflicts;
    out.retry = step.retry;
    return out;
}

}  // namespace ovik::sync
