#include "sync/notes/note_writer.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/error.hpp"
#include "core/json_escape.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/addr_record.hpp"
#include "sync/notes/chat_delta.hpp"
#include "sync/notes/note_store.hpp"
#include "sync/notes/record_post.hpp"
#include "sync/notes/standing_send.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/pictures/pics_exchange.hpp"

namespace ovik::sync {
namespace {

constexpr std::size_t kNoteClasses[] = {4096, 16384, 32768};
constexpr std::size_t kNoteNameChars = 80;

struct PendingChange {
    std::uint64_t seq = 0;
    Entry entry;
    std::string key;      // what this device holds of the item (row_key)
    std::string mark;     // what the note says it holds (held_mark)
    std::int64_t ver = 0; // the highest number of what stands: a device that reads numbers alone fetches it past its own
};

// The change of `e` with what stands beside it.
PendingChange change_of(std::uint64_t seq, Entry e, const std::vector<Entry>& beside) {
    PendingChange c{seq, std::move(e), {}, {}, 0};
    c.key = row_key(c.entry, beside);
    c.mark = held_mark(c.entry, beside);
    c.ver = c.entry.ver;
    for (const auto& b : beside) c.ver = std::max(c.ver, b.ver);
    return c;
}

void highest_first(std::vector<PendingChange>& changes) {
    std::sort(changes.begin(), changes.end(), [](const PendingChange& a, const PendingChange& b) { return a.seq > b.seq; });
}

std::string chg_key(const Entry& e) { return "chg\t" + e.kind + "\t" + e.id; }
std::string sent_key(std::string_view t, const Entry& e) { return "sent:" + std::string(t) + "\t" + e.kind + "\t" + e.id; }

// Every local version numbered: pending changes (non-zero seq), highest seq first.
std::vector<PendingChange> number_changes(const NoteWriteIn& in) {
    std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> rows;
    for (auto& [key, value] : sync_state_scan(in.db, "chg\t")) {
        const auto space = value.find(' ');
        if (space == std::string::npos) continue;
        const auto seq = decimal_u64(std::string_view(value).substr(0, space));
        if (!seq) continue;
        rows.emplace(key, std::pair{*seq, value.substr(space + 1)});
    }
    const bool based = sync_db_with(in.db, "chg_base").has_value();
    const auto beside = standing_beside_entries(in.db);
    static const std::vector<Entry> none;
    const auto beside_of = [&beside](const Entry& e) -> const std::vector<Entry>& {
        const auto b = beside.find({e.kind, e.id});
        return b == beside.end() ? none : b->second;
    };
    const auto key_of = [&beside_of](const Entry& e) { return row_key(e, beside_of(e)); };
    std::vector<PendingChange> pending;
    std::vector<Entry> fresh;
    for (auto& e : ledger_rows_load(in.db)) {
        auto row = rows.find(chg_key(e));
        if (row != rows.end() && row->second.second == key_of(e)) {
            if (row->second.first != 0) {
                const auto& beside_e = beside_of(e);  // read before `e` is moved into the change
                pending.push_back(change_of(row->second.first, std::move(e), beside_e));
            }
            continue;
        }
        fresh.push_back(std::move(e));
    }
    std::stable_sort(fresh.begin(), fresh.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
    std::vector<std::pair<std::string, std::string>> prepared;
    for (auto& e : fresh) {
        std::uint64_t seq = 0;
        if (based && !(e.kind == "art" && !e.parent)) seq = record_seq_next(in.files, in.identity);
        prepared.emplace_back(chg_key(e), std::to_string(seq) + " " + key_of(e));
        if (seq != 0) {
            const auto& beside_e = beside_of(e);
            pending.push_back(change_of(seq, std::move(e), beside_e));
        }
    }
    if (!based || !prepared.empty()) chg_rows_write(in.db, prepared);
    highest_first(pending);
    return pending;
}

std::uint64_t applied_for(const Note& n, const std::string& me) {
    auto it = n.applied.find(me);
    return it == n.applied.end() ? 0 : it->second;
}

// Records posted by a run that ended before its bookkeeping: taken down when nothing refers to
// them, then forgotten.
void posting_orphans_take_down(const NoteWriteIn& in, const RecordPoster& poster) {
    const auto posting = posting_read(in.db, in.transport_name);
    if (posting) {
        std::set<std::uint64_t> referenced;
        for (const auto& g : gens_stored(in.db, in.transport_name)) referenced.insert(g.seqs.begin(), g.seqs.end());
        if (auto note = my_note_stored(in.db, in.transport_name)) referenced.insert(note->gen);
        if (auto addr = sync_db_with(in.db, addr_posted_key(in.transport_name))) {
            try {
                referenced.insert(addr_posted_read(*addr).seq);
            } catch (const Error&) {
                // An unreadable mark refers to nothing: its record counts as an orphan.
            }
        }
        std::vector<std::uint64_t> orphans;
        for (const auto s : posting->seqs)
            if (!referenced.contains(s)) orphans.push_back(s);
        sync_records_take_down(poster, posting->box, orphans);
    }
    sync_state_delete(in.db, posting_key(in.transport_name));
}

void posting_record(const NoteWriteIn& in, const std::string& box, const std::vector<std::uint64_t>& seqs) {
    sync_state_set(in.db, posting_key(in.transport_name), nlohmann::json{{"box", box}, {"seqs", seqs}}.dump());
}

// The bytes of one pending entry, and of one mark.
std::size_t note_entry_length(const NotePending& p) {
    std::string out = "[";
    core::json_string_append(out, p.kind);
    out += ',';
    core::json_string_append(out, p.id);
    out += ',' + std::to_string(p.ver) + ']';
    return out.size();
}
std::size_t note_mark_length(const NoteMark& m) {
    std::string out = "[";
    core::json_string_append(out, m.hash);
    out += ',' + std::to_string(m.seq) + ']';
    return out.size();
}

// `,"marks":[]`: the member without a mark.
constexpr std::size_t kMarksMember = 11;

struct GenerationPlan {
    std::vector<Item> items;
    std::vector<std::string> texts;  // item_text of each item
    std::vector<std::pair<std::string, Sent>> sents;  // key, record without its gen
    std::uint64_t highest = 0;                        // highest seq taken, as first numbered
    bool capped = false;
    std::vector<PendingChange> renumbered;  // changes that took a newer version and seq
};

// The item was saved again after it was numbered: when the ledger recorded that save, the
// change becomes the recorded version with a fresh number, so the body sent is the entry's.
bool renumber_to_body(const NoteWriteIn& in, PendingChange& change, const nlohmann::json& body,
                      std::vector<PendingChange>& renumbered) {
    const auto row = sync_items_read(in.db, change.entry.kind, change.entry.id);
    if (!row || row->entry.deleted || row->entry.hash != sync_item_body_key(change.entry.kind, body)) return false;
    change = change_of(record_seq_next(in.files, in.identity), row->entry,
                       entries_of(standing_beside_read(in.db, row->entry.kind, row->entry.id)));
    chg_rows_write(in.db, {{chg_key(change.entry), std::to_string(change.seq) + " " + change.key}});
    renumbered.push_back(change);
    return true;
}

// What stands beside the item's row goes with it (standing_send.hpp).
void item_standing_put(const NoteWriteIn& in, Item& item) {
    auto sent = standing_to_send(in.db, item.entry);
    item.standing = std::move(sent.standing);
    item.bases = std::move(sent.bases);
}

// The items of the selected changes, lowest seq first, within the transport's budget.
GenerationPlan plan_generation(const NoteWriteIn& in, std::vector<PendingChange> selected, std::uint64_t mark,
                               const std::set<std::uint64_t>& live) {
    std::sort(selected.begin(), selected.end(), [](const PendingChange& a, const PendingChange& b) { return a.seq < b.seq; });
    GenerationPlan plan;
    const std::size_t budget = in.budget ? in.budget : generation_budget(in.transport);
    std::size_t total = 0;
    for (auto& change : selected) {
        const std::uint64_t numbered = change.seq;
        Item item{"full", change.seq, change.entry, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {}};
        std::string text;  // made once the item is settled, or with the delta's comparison
        std::optional<Sent> sent_after;
        if (!change.entry.deleted) {
            auto loaded = sync_item_load_body(in.db, in.vault, change.entry.kind, change.entry.id);
            if (!loaded) continue;  // gone meanwhile: stays announced, carries nothing
            if (sync_item_body_key(change.entry.kind, loaded->body) != change.entry.hash) {
                // Saved again since it was numbered: it goes as the version the ledger recorded
                // for this body, or, while that save is not recorded yet, with the next round.
                if (!renumber_to_body(in, change, loaded->body, plan.renumbered)) continue;
                item.seq = change.seq;
                item.entry = change.entry;
            }
            item.body = std::move(loaded->body);
            item.times = loaded->times;
            item_standing_put(in, item);
            if (chat_kind(change.entry.kind)) {
                std::vector<std::string> keys = message_keys(*item.body);
                std::optional<Sent> sent;
                if (auto text = sync_db_with(in.db, sent_key(in.transport_name, change.entry))) {
                    try {
                        sent = sent_read(*text);
                    } catch (const Error&) {
                        // An unreadable mark counts as nothing sent.
                    }
                }
                const auto messages = item.body->is_object() ? item.body->find("messages") : item.body->end();
                const bool has_messages = item.body->is_object() && messages != item.body->end() && messages->is_array();
                if (sent && sent->hash != change.entry.hash && (sent->seq <= mark || live.contains(sent->gen)) && has_messages) {
                    Item delta_item{"delta", change.seq, change.entry, std::nullopt, std::nullopt,
                                    delta_against(*item.body, keys, *sent), std::nullopt, item.standing, item.bases};
                    std::string delta_text = item_text(delta_item);
                    text = item_text(item);
                    if (delta_text.size() < text.size()) {
                        item = std::move(delta_item);
                        text = std::move(delta_text);
                    }
                }
                sent_after = Sent{change.seq, change.entry.hash, 0, std::move(keys)};
            }
        } else {
            item_standing_put(in, item);
        }
        if (text.empty()) text = item_text(item);
        if (!plan.items.empty() && total + text.size() > budget) {
            plan.capped = true;
            break;
        }
        total += text.size();
        plan.highest = numbered;
        if (sent_after) plan.sents.emplace_back(sent_key(in.transport_name, change.entry), std::move(*sent_after));
        plan.items.push_back(std::move(item));
        plan.texts.push_back(std::move(text));
    }
    return plan;
}

std::string fingerprint(const NoteWriteIn& in, const std::map<std::string, std::uint64_t>& applied, const std::vector<Gen>& gens,
                        const std::vector<NotePending>& pending, const std::vector<NoteMark>& marks) {
    nlohmann::json f = nlohmann::json::object();
    f["applied"] = applied;
    f["gens"] = nlohmann::json::array();
    for (const auto& g : gens) f["gens"].push_back(g.gen);
    f["name"] = in.name;
    f["pending"] = nlohmann::json::array();
    for (std::size_t i = 0; i < pending.size(); ++i)
        f["pending"].push_back(nlohmann::json::array({pending[i].kind, pending[i].id, pending[i].ver, marks[i].hash, marks[i].seq}));
    // A new picture inventory or upload alone changes the note too: the other devices read the
    // pictures in the round that finds a new note.
    f["pics"] = sync_pics_note_section(in.db, in.transport_name);
    const std::string text = f.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return core::bytes_sha256_hex(core::as_bytes(text));
}

}  // namespace

std::size_t generation_budget(const SyncTransport& transport) {
    return transport.record_limit() ? std::size_t{16} << 20 : std::size_t{256} << 20;
}

std::string posting_key(std::string_view t) { return "posting:" + std::string(t); }

std::vector<Gen> gens_stored(db::Db& db, std::string_view t) {
    const auto text = sync_db_with(db, "gens:" + std::string(t));
    if (!text) return {};
    try {
        return gens_read(*text);
    } catch (const Error&) {
        return {};
    }
}

std::optional<Gen> my_note_stored(db::Db& db, std::string_view t) {
    const auto text = sync_db_with(db, "mynote:" + std::string(t));
    if (!text) return std::nullopt;
    try {
        return gen_read(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Posting> posting_read(db::Db& db, std::string_view t) {
    const auto text = sync_db_with(db, posting_key(t));
    if (!text) return std::nullopt;
    const auto value = core::json_read_strict_or_discarded(*text);
    if (!value.is_object() || !value.contains("box") || !value["box"].is_string() || !value.contains("seqs") ||
        !value["seqs"].is_array())
        return std::nullopt;
    Posting out{value["box"].get<std::string>(), {}};
    for (const auto& s : value["seqs"])
        if (s.is_number_unsigned()) out.seqs.push_back(s.get<std::uint64_t>());
    return out;
}

std::string note_payload(Note note) {
    std::vector<NotePending> all = std::move(note.pending);
    const bool marked = note.marks.has_value();
    std::vector<NoteMark> marks = std::move(note.marks).value_or(std::vector<NoteMark>{});
    note.pending.clear();
    note.marks.reset();
    note.more = all.size();
    const std::size_t s0 = note_text(note).size();
    std::vector<std::size_t> sums;  // sums[k]: bytes the first k entries add (the commas between them too)
    sums.push_back(0);
    for (std::size_t i = 0; i < all.size(); ++i) sums.push_back(sums.back() + note_entry_length(all[i]) + (i ? 1 : 0));
    std::size_t cls = 0, n = 0;
    for (std::size_t c : {kNoteClasses[0], kNoteClasses[1]})
        if (s0 + sums.back() <= c) {
            cls = c;
            n = all.size();
            break;
        }
    if (cls == 0) {
        if (s0 > kNoteClasses[2]) throw Error(kNoteTooLarge);
        cls = kNoteClasses[2];
        while (n < all.size() && s0 + sums[n + 1] <= cls) ++n;
    }
    note.more = all.size() - n;
    all.resize(n);
    note.pending = std::move(all);
    std::string text = note_text(note);
    // The list alone decides the class and how many entries go, as for a device without marks;
    // the marks take the room left, for the leading entries. A reader holds an entry without its
    // mark only as listed, which costs it a fetch at worst, where a class up or a shorter list
    // would cost every reader.
    if (marked && n > 0 && text.size() + kMarksMember <= cls) {
        std::size_t room = cls - text.size() - kMarksMember;
        std::size_t k = 0;
        for (; k < std::min(n, marks.size()); ++k) {
            const std::size_t length = note_mark_length(marks[k]) + (k ? 1 : 0);
            if (length > room) break;
            room -= length;
        }
        marks.resize(k);
        note.marks = std::move(marks);
        text = note_text(note);
    }
    if (text.size() > cls) throw Error(kNoteOverflow);
    text.append(cls - text.size(), ' ');
    return text;
}

void sync_note_write(const NoteWriteIn& in) {
    const RecordPoster poster{in.vault, in.keys, in.files, in.identity, in.transport};
    const std::string& t = in.transport_name;
    const std::string& me = in.identity.id;

    posting_orphans_take_down(in, poster);
    std::vector<PendingChange> pending = number_changes(in);

    // What the group lacks: nothing is announced while no other device was heard from lately,
    // but this device's own device record: a device let in through the lobby is listed by no
    // member until it announces itself, whatever the age of the others' notes.
    std::vector<Seen> recent;
    for (auto& s : sync_note_load(in.vault, in.db, me))
        if (in.now - s.note.at < kRecentNoteMs) recent.push_back(std::move(s));
    std::uint64_t mark = 0;
    if (recent.empty()) {
        std::erase_if(pending, [&](const PendingChange& c) { return c.entry.kind != "device" || c.entry.id != me; });
    } else {
        mark = std::numeric_limits<std::uint64_t>::max();
        for (const auto& s : recent) mark = std::min(mark, applied_for(s.note, me));
        std::erase_if(pending, [&](const PendingChange& c) { return c.seq <= mark; });
    }

    // Generations: retire what every recent device has applied.
    const std::string content = in.transport.address_box(in.vault, BoxSpec::content(in.keys));
    std::vector<Gen> kept;
    for (auto& g : gens_stored(in.db, in.transport_name)) {
        const bool obsolete = pending.empty() || (g.upto <= mark && std::all_of(g.items.begin(), g.items.end(), [&](const GenItem& i) {
                                                      return i.seq <= mark;
                                                  }));
        if (obsolete)
            sync_records_take_down(poster, content, g.seqs);
        else
            kept.push_back(std::move(g));
    }

    std::vector<Gen> gens = kept;
    if (!pending.empty()) {
        bool full = kept.empty();
        std::uint64_t base = 0;
        for (const auto& g : kept) {
            if (in.now - g.at > kFullRepostMs) full = true;
            base = std::max(base, g.upto);
        }
        if (!kept.empty() && std::min_element(kept.begin(), kept.end(), [](const Gen& a, const Gen& b) {
                                 return a.from < b.from;
                             })->from > mark)
            full = true;
        if (full) base = mark;
        std::set<ItemKey> resend;
        std::set<std::uint64_t> live;
        if (!full) {
            for (const auto& g : kept) {
                live.insert(g.gen);
                for (const auto& it : g.items)
                    for (const auto& s : recent)
                        if (s.note.at > g.at && applied_for(s.note, me) < it.seq) resend.insert({it.kind, it.id});
            }
        }
        std::vector<PendingChange> selected;
        for (const auto& c : pending)
            if (full || c.seq > base || resend.contains({c.entry.kind, c.entry.id})) selected.push_back(c);
        GenerationPlan plan = plan_generation(in, std::move(selected), mark, live);
        // A change renumbered on the way is listed with its new version and number. A capped
        // generation does not reach past what it carried as first numbered.
        for (const auto& r : plan.renumbered)
            for (auto& c : pending)
                if (c.entry.kind == r.entry.kind && c.entry.id == r.entry.id) c = r;
        highest_first(pending);
        if (!plan.items.empty()) {
            const std::uint64_t upto = std::max(base, plan.capped ? plan.highest : pending.front().seq);
            Gen fresh;
            try {
                fresh = sync_parts_post(poster, content, base, upto, std::move(plan.items), in.now,
                                        [&](const std::vector<std::uint64_t>& seqs) { posting_record(in, content, seqs); },
                                        std::move(plan.texts));
            } catch (const Error&) {
                sync_state_set(in.db, "gens:" + t, gens_text(kept));
                sync_state_delete(in.db, posting_key(t));
                throw;
            }
            for (auto& [key, sent] : plan.sents) {
                sent.gen = fresh.gen;
                sync_state_set(in.db, key, sent_text(sent));
            }
            if (full) {
                for (const auto& g : kept) sync_records_take_down(poster, content, g.seqs);
                gens.clear();
            }
            gens.push_back(std::move(fresh));
        }
    }

    // The note.
    sync_state_set(in.db, "gens:" + t, gens_text(gens));
    sync_state_delete(in.db, posting_key(t));
    const std::string group = in.transport.address_box(in.vault, BoxSpec::group(in.keys));
    const std::optional<Gen> previous = my_note_stored(in.db, in.transport_name);
    std::map<std::string, std::uint64_t> applied;
    for (const auto& [key, value] : sync_state_scan(in.db, "applied:"))
        if (auto v = decimal_u64(value)) applied[key.substr(8)] = *v;
    std::vector<NotePending> listed;
    std::vector<NoteMark> marks;
    for (const auto& c : pending) {
        listed.push_back({c.entry.kind, c.entry.id, c.ver});
        marks.push_back({c.mark, c.seq});
    }
    const std::string print = fingerprint(in, applied, gens, listed, marks);
    std::optional<std::string> stored_print;
    if (previous && previous->gen != 0) {
        try {
            stored_print = sync_db_with(in.db, "mynote_hash:" + t);
        } catch (const Error&) {
            // No fingerprint to compare: the note goes out again.
        }
    }
    const bool due = in.worked || !previous || !stored_print || *stored_print != print ||
                     (!listed.empty() && in.now - previous->at > kNoteRepostMs);
    if (!due) return;

    Note note;
    note.device = me;
    note.name = std::string(core::utf8_prefix(in.name, kNoteNameChars));
    note.at = in.now;
    note.applied = applied;
    note.pending = std::move(listed);
    note.marks = std::move(marks);
    const std::string payload = note_payload(std::move(note));
    const std::uint64_t seq = record_seq_next(in.files, in.identity);
    posting_record(in, group, {seq});
    sync_note_seal(poster, group, seq, "note", payload);
    if (previous) sync_records_take_down(poster, group, {previous->gen});
    Gen mine;
    mine.gen = seq;
    mine.at = in.now;
    sync_state_set(in.db, "mynote:" + t, gen_text(mine));
    sync_state_set(in.db, "mynote_hash:" + t, print);
    sync_state_delete(in.db, posting_key(t));
}

}  // namespace ovik::sync
