/*
 * Turns the items of a received generation into a batch for the ledger and sorts out those that
 * cannot go in now. Each item passes through candidate_body, then the lease check, then the
 * duplicate check; what survives goes to apply_entries in one call. Results gather in the caller's
 * NoteApplyOut, where held_back keeps for each key the lowest seq still owed, so a later call with
 * the same object can clear what an earlier one held.
 */
#include "sync/notes/note_apply.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "sync/apply/apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/chat_delta.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/sync_reads.hpp"

namespace ovik::sync {
namespace {

using ApplyKey = std::pair<std::string, std::string>;

// An empty result means the item cannot be used now. A "full" item without a body still gives JSON
// null, which counts as usable. A delta needs the local row to carry exactly the base hash, and
// the rebuilt body must key to the entry's hash, so a splice that came out differently is never
// applied.
std::optional<nlohmann::json> candidate_body(const ApplyCtx& ctx, const Item& item) {
    if (item.enc == "full") return item.body.value_or(nlohmann::json());
    if (item.enc != "delta" || !item.delta || !chat_kind(item.entry.kind)) return std::nullopt;
    const auto row = sync_items_read(ctx.db, item.entry.kind, item.entry.id);
    if (!row || row->entry.hash != item.delta->base) return std::nullopt;
    const auto local = sync_item_load_body(ctx.db, ctx.vault, item.entry.kind, item.entry.id);
    if (!local) return std::nullopt;
    auto rebuilt = delta_rebuild(local->body, *item.delta);
    if (!rebuilt || sync_item_body_key(item.entry.kind, *rebuilt) != item.entry.hash) return std::nullopt;
    return rebuilt;
}

// An item not used now is kept for later while the note still asks for it.
bool still_wanted(const Item& item, const Note& note, std::int64_t gen_at) {
    // With `more` above zero the note leaves changes unlisted, so an item's absence from `pending`
    // proves nothing.
    if (note.more != 0 || gen_at >= note.at) return true;
    return std::any_of(note.pending.begin(), note.pending.end(),
                       [&](const NotePending& p) { return p.kind == item.entry.kind && p.id == item.entry.id; });
}

void hold_back(NoteApplyOut& out, const Item& item) {
    const ApplyKey key{item.entry.kind, item.entry.id};
    auto [it, fresh] = out.held_back.emplace(key, item.seq);
    if (!fresh) it->second = std::min(it->second, item.seq);
}

}  // namespace

bool lease_held_here(const LeaseLookup& leased, std::string_view kind, std::string_view id) {
    if (!leased) return false;
    if (kind == "art") return leased("card", id);
    if (kind != "vode" && kind != "card") return false;
    return leased(kind, id);
}

void note_items_apply(const ApplyCtx& ctx, const std::vector<Item>& items, const Note& note, std::int64_t gen_at,
                      bool has_settings, const LeaseLookup& leased, const AppliedHook& applied, NoteApplyOut& out) {
    {
        // The exclusive hold ends with this block, before any body is read or applied.
        auto hold = ctx.lock.exclusive();
        ledger_scan_held(ctx, ScanScope::all().kind_list());
    }
    std::vector<Incoming> batch;
    std::vector<const Item*> batch_items;
    std::set<ApplyKey> keys;
    for (const auto& item : items) {
        auto body = candidate_body(ctx, item);
        if (!body) {
            if (still_wanted(item, note, gen_at)) hold_back(out, item);
            continue;
        }
        if (lease_held_here(leased, item.entry.kind, item.entry.id)) {
            out.retry = true;
            hold_back(out, item);
            continue;
        }
        // A key is entered only after the body and lease checks, so an unusable first copy does
        // not shut out a later usable one.
        if (!keys.insert({item.entry.kind, item.entry.id}).second) continue;  // the first of a key wins
        batch.push_back(Incoming{item.times, item.entry, std::move(*body), item.standing, item.bases});
        batch_items.push_back(&item);
    }

    // Where this vault's row is not the entry that came, the apply left it to be announced.
    const ApplyOutcome result = apply_entries(ctx, has_settings, batch);

    for (const Item* item : batch_items) {
        // The colon ends the id: a skip text for "a12" does not match the item "a1".
        const std::string key = item->entry.kind + " " + item->entry.id + ":";
        const bool refused = std::any_of(result.skipped.begin(), result.skipped.end(),
                                         [&](const std::string& t) { return t.starts_with(key); });
        if (refused && still_wanted(*item, note, gen_at)) {
            hold_back(out, *item);
            continue;
        }
        auto held = out.held_back.find({item->entry.kind, item->entry.id});
        // Held at 5 and taken at 8, the key is cleared; held at 9, it stays.
        if (held != out.held_back.end() && held->second <= item->seq) out.held_back.erase(held);
    }
    out.taken += result.written + result.deleted;
    out.conflicts += result.conflicts;
    out.texts.insert(out.texts.end(), result.skipped.begin(), result.skipped.end());
    if (!result.applied.empty() && applied) applied(result.applied);
}

}  // namespace ovik::sync
