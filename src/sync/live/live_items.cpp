// The library's items in a live session: the manifest both ways, what each side pushes, and
// received pushes merged in batches, those of items open on a phone held until they are free.
#include <algorithm>
#include <cstdio>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "sync/apply/apply.hpp"
#include "sync/apply/conflicts_follow.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/versions.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/live/live_state.hpp"
#include "sync/notes/entry_record.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/notes/standing_send.hpp"
#include "sync/notes/sync_reads.hpp"

namespace ovik::sync {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kLiveDamagedChange = "a damaged change: ";

// The current entry of every item here (local changes recorded first), then every tombstone.
std::vector<Entry> live_manifest_entries(const ApplyCtx& ctx) {
    std::vector<Entry> out;
    {
        auto hold = ctx.lock.exclusive();
        std::lock_guard scans(ctx.lock.scans());
        auto scan = ledger_scan(ctx.db, ctx.vault, ctx.device, ScanScope::all());
        // A save recorded here first leaves the open conflicts it was made after.
        if (!scan.changed.empty()) conflicts_follow_saves(ctx.db);
        for (auto& entry : scan.entries.take())
            if (!entry.deleted) out.push_back(std::move(entry));
    }
    auto conn = ctx.db.lock();
    auto st = conn->cached(std::string(kLedgerSelect) + " WHERE deleted=1");
    for (auto& row : ledger_rows_collect(*st)) out.push_back(std::move(row.entry));
    return out;
}

bool live_manifest_skips(std::string_view kind) {
    return kind == "art" || kind == "device" || kind == "resolution" || kind == "folder_item";
}

// (kind, id) -> entry.
std::map<LiveItem, Entry> live_entries_by_key(std::vector<Entry> entries) {
    std::map<LiveItem, Entry> out;
    for (auto& e : entries) {
        LiveItem key{e.kind, e.id};
        out.insert_or_assign(std::move(key), std::move(e));
    }
    return out;
}

// Art goes out after every other kind: a device refuses a card's art while it lacks the card
// ("its character is not here"), and the two pushes may land in different batches there.
void live_art_last(std::vector<LiveItem>& items) {
    std::stable_partition(items.begin(), items.end(), [](const LiveItem& item) { return item.first != "art"; });
}

struct LiveManifestPlan {
    std::set<LiveItem> wanted;
    std::map<LiveItem, std::string> hashes;  // the peer's version of each wanted item
    std::map<std::string, std::uint64_t> totals;
    std::vector<LiveItem> send;
};

// The peer's manifest: its rows and, where versions stand beside a row there, the key of what it
// holds of that item (an entry's member "standing", which readers of plain entries skip).
struct PeerManifest {
    std::vector<Entry> rows;
    std::map<LiveItem, std::string> keys;
};

LiveManifestPlan live_manifest_plan(db::Db& db, const PeerManifest& theirs, bool has_settings) {
    LiveManifestPlan plan;
    const std::vector<Entry> local = ledger_rows_load(db);
    const auto ours = live_entries_by_key(local);
    const auto beside = standing_beside_entries(db);
    static const std::vector<Entry> none;
    const auto beside_of = [&beside](const Entry& row) -> const std::vector<Entry>& {
        const auto b = beside.find({row.kind, row.id});
        return b == beside.end() ? none : b->second;
    };
    // Whether what stands here holds `e`: it is one of them, or one of them was made after it.
    const auto held_here = [&beside_of](const Entry& row, const Entry& e) {
        std::vector<Entry> standing = beside_of(row);
        if (!merge_row(row)) standing.push_back(row);
        return std::any_of(standing.begin(), standing.end(), [&](const Entry& s) {
            return version_id(s) == version_id(e) || version_seen(s, e);
        });
    };
    for (const auto& e : theirs.rows) {
        if (e.deleted || live_manifest_skips(e.kind) || !item_syncs(e.kind, e.id, has_settings)) continue;
        if (const auto it = ours.find({e.kind, e.id}); it != ours.end()) {
            if (entry_equal(e, it->second) || held_here(it->second, e)) continue;
        }
        if (plan.wanted.emplace(e.kind, e.id).second) ++plan.totals[e.kind];
        plan.hashes.insert_or_assign({e.kind, e.id}, e.hash);
    }
    // An item goes unless the peer holds what stands here, or a version made after it.
    const auto peer = live_entries_by_key(theirs.rows);
    for (const auto& e : local) {
        const auto it = peer.find({e.kind, e.id});
        if (it != peer.end()) {
            const auto key = theirs.keys.find({e.kind, e.id});
            const std::string peer_key = key != theirs.keys.end() ? key->second : row_key(it->second, {});
            if (peer_key == row_key(e, beside_of(e))) continue;
            if (beside_of(e).empty() && key == theirs.keys.end() && version_seen(it->second, e)) continue;
        }
        plan.send.emplace_back(e.kind, e.id);
    }
    live_art_last(plan.send);
    return plan;
}

OJson live_times_json(const std::optional<std::pair<std::int64_t, std::int64_t>>& times) {
    if (!times) return nullptr;
    return OJson::array({times->first, times->second});
}

// A push's text around a body given as its canonical text: the same members in the same order
// as the push's JSON below, the body standing for the same value.
std::string live_push_text(const Entry& entry, const ItemText& body) {
    const std::string head = entry_to_json(entry).dump();
    const std::string times = live_times_json(body.times).dump();
    std::string out;
    out.reserve(head.size() + body.canonical.size() + times.size() + 32);
    out += R"({"entry":)";
    out += head;
    out += R"(,"body":)";
    out += body.canonical;
    out += R"(,"times":)";
    out += times;
    out += '}';
    return out;
}

// The push's text of the row alone.
std::optional<std::string> live_push_row(const ApplyCtx& ctx, const std::string& kind, const std::string& id) {
    for (int round = 0; round < 2; ++round) {
        const auto row = sync_items_read(ctx.db, kind, id);
        if (!row) return std::nullopt;
        if (row->entry.deleted)
            return OJson{{"entry", entry_to_json(row->entry)}, {"body", nullptr}, {"times", nullptr}}.dump();
        if (const auto text = sync_item_load_text(ctx.db, ctx.vault, kind, id)) {
            // The content hash is SHA-256 of the canonical text.
            if (core::bytes_sha256_hex(core::as_bytes(text->canonical)) == row->entry.hash)
                return live_push_text(row->entry, *text);
            // The file is ahead of the ledger: its save is recorded here first, as its guard would.
            ledger_touch(ctx, ctx.device, kind, id);
            continue;
        }
        const auto body = item_body_load(ctx, kind, id);
        if (!body) return std::nullopt;
        if (sync_item_body_key(kind, body->body) == row->entry.hash)
            return OJson{{"entry", entry_to_json(row->entry)}, {"body", OJson(body->body)}, {"times", live_times_json(body->times)}}
                .dump();
        // The ledger has not seen this version yet: record it, then read again.
        ledger_touch(ctx, ctx.device, kind, id);
    }
    return std::nullopt;
}

// What one push carries, as its text: the ledger row, the body and its times, and what stands
// beside the row (standing_send.hpp); none when it is not to be sent. A stored document goes as
// its canonical text, read and hashed in one pass over the file: a chat's tree would be built,
// hashed and written out again only to send it.
std::optional<std::string> live_push_body(const ApplyCtx& ctx, const std::string& kind, const std::string& id) {
    auto text = live_push_row(ctx, kind, id);
    if (!text || text->empty() || text->back() != '}') return text;
    if (!chat_like_kind(kind) && standing_beside_read(ctx.db, kind, id).empty()) return text;
    const auto row = sync_items_read(ctx.db, kind, id);
    if (!row) return text;
    const auto sent = standing_to_send(ctx.db, row->entry);
    if (sent.standing.empty() && sent.bases.empty()) return text;
    text->pop_back();
    *text += item_standing_text(sent.standing, sent.bases);
    *text += '}';
    return text;
}

// Takes the body's tree over: a chat's is tens of megabytes.
Incoming live_push_parse(Json body) {
    const auto entry_it = body.is_object() ? body.find("entry") : body.end();
    if (entry_it == body.end()) throw Error(std::string(kLiveDamagedChange) + ipc::record_errors::missing_field_text("entry"));
    Incoming in;
    try {
        in.entry = entry_take(*entry_it);
    } catch (const std::exception& e) {
        throw Error(std::string(kLiveDamagedChange) + e.what());
    }
    if (const auto it = body.find("body"); it != body.end()) in.body = std::move(*it);
    if (const auto it = body.find("times"); it != body.end() && it->is_array() && it->size() == 2 &&
                                            (*it)[0].is_number_integer() && (*it)[1].is_number_integer())
        in.times = std::make_pair((*it)[0].get<std::int64_t>(), (*it)[1].get<std::int64_t>());
    item_standing_take(body, in.standing, in.bases);
    return in;
}

Json live_push_rebuild(const Incoming& in) {
    Json times = nullptr;
    if (in.times) times = Json::array({in.times->first, in.times->second});
    Json out{{"entry", entry_to_json(in.entry)}, {"body", in.body}, {"times", times}};
    if (!in.standing.empty()) {
        Json list = Json::array();
        for (const auto& v : in.standing) {
            Json one{{"entry", entry_to_json(v.entry)}};
            if (!v.body.is_null()) one["body"] = v.body;
            list.push_back(std::move(one));
        }
        out["standing"] = std::move(list);
    }
    if (!in.bases.empty()) {
        Json list = Json::array();
        for (const auto& b : in.bases) list.push_back(Json{{"hash", b.hash}, {"head", b.head}});
        out["bases"] = std::move(list);
    }
    return out;
}

// Splits off the pushes of items open on a phone.
std::vector<Incoming> live_batch_split(const LiveSession& s, std::vector<Incoming> batch, std::vector<Incoming>& held) {
    std::vector<Incoming> ready;
    for (auto& in : batch) {
        if (lease_held_here(s.sv.leased, in.entry.kind, in.entry.id))
            held.push_back(std::move(in));
        else
            ready.push_back(std::move(in));
    }
    return ready;
}

// Items whose bodies one job reads, and how far the reads run ahead of the sends.
constexpr std::size_t kLivePushRead = 64;

// One part's items and their push texts in order (none for an item not to be sent), up to the
// failure that ended the read, if one did: it is thrown once the texts read before it went out.
struct LivePushRead {
    std::vector<LiveItem> part;
    std::vector<std::optional<std::string>> texts;
    std::exception_ptr failure;
};

std::vector<LiveItem> live_push_part(const std::vector<LiveItem>& items, std::size_t at) {
    const std::size_t end = std::min(items.size(), at + kLivePushRead);
    return {items.begin() + static_cast<std::ptrdiff_t>(at), items.begin() + static_cast<std::ptrdiff_t>(end)};
}

core::Task<LivePushRead> live_push_read(LivePtr s, std::vector<LiveItem> part, bool vault_check) {
    return s->sv.rt.run_blocking([s, part = std::move(part), vault_check]() mutable {
        LivePushRead out;
        out.part = std::move(part);
        try {
            if (vault_check) live_vault_check_here(*s);
            out.texts.reserve(out.part.size());
            for (const auto& [kind, id] : out.part) out.texts.push_back(live_push_body(*s->apply, kind, id));
            // Their seqs then come without a trip here each. A reservation that fails here
            // fails again, as before, at the seal that needs it.
            (void)record_seq_reserve(s->link->services.files, s->link->identity, out.part.size());
        } catch (...) {
            out.failure = std::current_exception();
        }
        return out;
    });
}

// Sends one push; one the link cannot carry goes by the notes' parts, and the link goes on.
core::Task<void> live_push_send(LivePtr s, std::string kind, std::string id, std::string push) {
    std::optional<std::string> too_large;
    try {
        auto send = live_send_text(s, "push", std::move(push));
        co_await std::move(send);
    } catch (const RecordTooLarge& e) {
        too_large = e.what();
    }
    if (!too_large) {
        s->sv.state.live_unsent.sent(s->data_dir, {kind, id});
        co_return;
    }
    s->sv.state.live_unsent.add(s->data_dir, {kind, id});
    auto mark = s->sv.rt.run_blocking([s, kind, id] { chg_mark_announce(s->sv.db, kind, id); });
    co_await std::move(mark);
    std::fprintf(stderr, "[sync] %s %s goes by the change notes: %s\n", kind.c_str(), id.c_str(), too_large->c_str());
}

core::Task<void> live_push_sends(LivePtr s, LivePushRead read) {
    for (std::size_t i = 0; i < read.texts.size(); ++i) {
        if (!read.texts[i]) continue;
        auto send = live_push_send(s, read.part[i].first, read.part[i].second, std::move(*read.texts[i]));
        co_await std::move(send);
    }
}

// Whether the ledger's version is the peer's or one made after it.
bool live_version_here(const Entry& here, const std::string& hash) { return entry_knows(here, hash) || here.parent == hash; }

// Of `items` (which sync wrote here or this device saved), those wanted from the peer whose
// version the ledger now holds no longer wait for the peer's push.
core::Task<void> live_wanted_landed(LivePtr s, std::vector<LiveItem> items) {
    std::vector<std::pair<LiveItem, std::string>> wanted;
    for (const auto& item : items)
        if (const auto it = s->wanted_hashes.find(item); it != s->wanted_hashes.end()) wanted.emplace_back(*it);
    if (wanted.empty()) co_return;
    auto read = s->sv.rt.run_blocking([s, wanted = std::move(wanted)] {
        std::vector<LiveItem> here;
        for (const auto& [item, hash] : wanted)
            if (const auto row = sync_items_read(s->sv.db, item.first, item.second); row && live_version_here(row->entry, hash))
                here.push_back(item);
        return here;
    });
    const std::vector<LiveItem> here = co_await std::move(read);
    for (const auto& item : here) s->wanted_hashes.erase(item);
    auto settle = live_pending_outcome(s, s->sv.state.live_pending.done(s->peer, here));
    co_await std::move(settle);
}

}  // namespace

core::Task<void> live_manifest_send(LivePtr s) {
    auto read = s->sv.rt.run_blocking([s] { return live_manifest_entries(*s->apply); });
    const std::vector<Entry> entries = co_await std::move(read);
    auto keys_read = s->sv.rt.run_blocking([s] { return standing_beside_entries(s->sv.db); });
    const auto beside = co_await std::move(keys_read);
    OJson list = OJson::array();
    for (const auto& e : entries) {
        OJson one = entry_to_json(e);
        if (const auto b = beside.find({e.kind, e.id}); b != beside.end()) one["standing"] = row_key(e, b->second);
        list.push_back(std::move(one));
    }
    s->manifest_sent = true;
    auto send = live_send(s, "manifest", OJson{{"proto", kLiveProto}, {"entries", std::move(list)}});
    co_await std::move(send);
}

core::Task<void> live_manifest_take(LivePtr s, Json body) {
    const auto proto = body.is_object() ? body.find("proto") : body.end();
    if (!body.is_object() || proto == body.end() || !proto->is_number_unsigned() || proto->get<std::uint64_t>() != kLiveProto)
        throw Error(kLiveVersionText);
    const auto list = body.find("entries");
    if (list == body.end()) throw Error(ipc::record_errors::missing_field_text("entries"));
    PeerManifest theirs;
    if (list->is_array())
        for (const auto& e : *list)
            if (const auto key = e.is_object() ? e.find("standing") : e.end(); key != e.end() && key->is_string()) {
                const auto kind = e.find("kind"), id = e.find("id");
                if (kind != e.end() && kind->is_string() && id != e.end() && id->is_string())
                    theirs.keys.emplace(LiveItem{kind->get<std::string>(), id->get<std::string>()}, key->get<std::string>());
            }
    theirs.rows = record_take<std::vector<Entry>>(*list);
    auto plan_read = s->sv.rt.run_blocking([s, theirs = std::move(theirs)] {
        return live_manifest_plan(s->sv.db, theirs, s->has_settings);
    });
    LiveManifestPlan plan = co_await std::move(plan_read);
    s->wanted_hashes = std::move(plan.hashes);
    const auto outcome = s->sv.state.live_pending.manifest(s->peer, std::move(plan.wanted), std::move(plan.totals));
    if (outcome == LivePending::Outcome::Copied) {
        auto mark = live_copied(s, true);
        co_await std::move(mark);
    }
    live_progress(*s);
    auto pushes = live_push_items(s, std::move(plan.send));
    co_await std::move(pushes);
}

core::Task<void> live_push_items(LivePtr s, std::vector<LiveItem> items, bool vault_check) {
    std::erase_if(items, [&s](const LiveItem& item) { return !item_syncs(item.first, item.second, s->has_settings); });
    if (items.empty()) {
        if (!vault_check) co_return;
        auto check = live_vault_check(s);
        co_await std::move(check);
        co_return;
    }
    // The vault is checked in the job that reads the first bodies.
    auto first = live_push_read(s, live_push_part(items, 0), vault_check);
    LivePushRead bodies = co_await std::move(first);
    for (std::size_t at = 0;; at += kLivePushRead) {
        const std::size_t next = at + kLivePushRead;
        const std::exception_ptr failure = bodies.failure;
        auto send = live_push_sends(s, std::move(bodies));
        if (failure || next >= items.size()) {
            co_await std::move(send);
            if (failure) std::rethrow_exception(failure);
            co_return;
        }
        // The next part is read while this one goes out.
        auto read = live_push_read(s, live_push_part(items, next), false);
        bodies = co_await (std::move(read) && std::move(send));
    }
}

core::Task<void> live_pushes_take(LivePtr s, Json first) {
    std::vector<Incoming> batch;
    batch.push_back(live_push_parse(std::move(first)));
    std::set<LiveItem> keys{{batch.front().entry.kind, batch.front().entry.id}};
    while (batch.size() < kLiveBatch) {
        auto next = live_next_message(s, std::chrono::milliseconds(0));
        std::optional<LiveMessage> message = co_await std::move(next);
        if (!message) break;
        if (message->end || message->kind != "push") {
            s->queue.push_back(std::move(*message));
            break;
        }
        Incoming in = live_push_parse(std::move(message->body));
        if (!keys.emplace(in.entry.kind, in.entry.id).second) {
            // The next batch reads it again, as a held push is read again.
            s->queue.push_back(LiveMessage{.kind = "push", .body = live_push_rebuild(in), .end = false});
            break;
        }
        batch.push_back(std::move(in));
    }
    std::vector<Incoming> ready = live_batch_split(*s, std::move(batch), s->held);
    if (ready.empty()) {
        auto check = live_vault_check(s);
        co_await std::move(check);
        co_return;
    }

    auto outcome = std::make_shared<std::optional<ApplyOutcome>>();
    // Shared, not copied into the job: a chat's tree is tens of megabytes.
    auto shared = std::make_shared<const std::vector<Incoming>>(std::move(ready));
    auto apply = live_storage_guard(s, [s, outcome, shared] {
        // Checked in the job that writes: the batch lands only in the vault the session began on.
        live_vault_check_here(*s);
        // The page hears of the items once they stand in the library, not after the flush and
        // the ledger's commit that follow; the other sessions only after those, since they push
        // what the ledger holds.
        *outcome = apply_entries(*s->apply, s->has_settings, *shared,
                                 [events = s->sv.events](const std::vector<LiveItem>& applied) { applied_event(events, applied); });
    });
    co_await std::move(apply);
    const std::vector<Incoming>& applied = *shared;
    if (!*outcome) throw Error("the batch was not merged");
    const ApplyOutcome& result = **outcome;
    s->problems.insert(s->problems.end(), result.skipped.begin(), result.skipped.end());
    s->sv.state.live_channels.send(s->sv.db, result.applied, s->inbox.get());
    live_pics_written_take(*s);
    std::vector<LiveItem> arrived;
    arrived.reserve(applied.size());
    for (const auto& in : applied) arrived.emplace_back(in.entry.kind, in.entry.id);
    auto settle = live_pending_outcome(s, s->sv.state.live_pending.done(s->peer, arrived));
    co_await std::move(settle);
    // The peer lacks what stands here beside what it sent, and what the merge made here.
    auto pushes = live_push_items(s, result.made);
    co_await std::move(pushes);
}

core::Task<void> live_saves_drain(LivePtr s) {
    std::vector<LiveItem> items;
    for (auto& list : s->inbox->take()) items.insert(items.end(), list.begin(), list.end());
    if (items.empty()) co_return;
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    live_art_last(items);
    const bool waited_for = std::any_of(items.begin(), items.end(), [&s](const LiveItem& item) { return s->wanted_hashes.contains(item); });
    if (waited_for) {
        auto check = live_vault_check(s);
        co_await std::move(check);
        auto landed = live_wanted_landed(s, items);
        co_await std::move(landed);
    }
    // Without items waited for, the vault is checked where the first bodies are read.
    auto pushes = live_push_items(s, std::move(items), !waited_for);
    co_await std::move(pushes);
}

void live_held_retry(LiveSession& s) {
    if (s.held.empty()) return;
    const auto now = s.sv.clock.steady();
    if (now - s.retry_at < std::chrono::seconds(1)) return;
    s.retry_at = now;
    std::vector<Incoming> still;
    for (auto& in : live_batch_split(s, std::move(s.held), still))
        s.queue.push_back(LiveMessage{.kind = "push", .body = live_push_rebuild(in), .end = false});
    s.held = std::move(still);
}

}  // namespace ovik::sync
