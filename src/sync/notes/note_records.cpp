/*
 * Writes the note records as compact JSON by appending to one string, and reads them back through
 * the field tables of the header. The append helpers nest: a part writes its items, an item its
 * entry, delta, piece and standing versions. Marks, standing versions and bases lie outside those
 * tables, so the readers of notes and items take them from the parsed value by hand, around the
 * table-driven read. A fault in these extra members costs only the extras, while a fault in a
 * table field fails the whole read.
 */
#include "sync/notes/note_records.hpp"

#include <stdexcept>

#include "core/json_escape.hpp"
#include "core/json_strict.hpp"
#include "storage/json_text_write.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/notes/entry_record.hpp"

namespace ovik::sync {
namespace {

void rec_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void rec_i64(std::string& out, std::int64_t v) { out += std::to_string(v); }

// Writes the comma first, so the first member of an object has to be written by hand along with
// its opening brace. The name goes in unescaped and must therefore need no escaping.
void rec_member(std::string& out, const char* name) {
    out += ',';
    out += '"';
    out += name;
    out += "\":";
}

// The map iterates in key order, so equal maps give equal text.
void rec_u64_map(std::string& out, const std::map<std::string, std::uint64_t>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ',';
        first = false;
        core::json_string_append(out, k);
        out += ':';
        rec_u64(out, v);
    }
    out += '}';
}

template <class T, class Each>
void rec_list(std::string& out, const std::vector<T>& list, Each&& each) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        each(list[i]);
    }
    out += ']';
}

// Both members start with a comma, so this may only follow a member already written. An empty list
// leaves its member out.
void standing_members_append(std::string& out, const std::vector<Version>& standing, const std::vector<MergeBase>& bases) {
    if (!standing.empty()) {
        rec_member(out, "standing");
        rec_list(out, standing, [&](const Version& v) {
            out += "{\"entry\":";
            entry_text_append(out, v.entry);
            // A version with a null body is written without one, and item_standing_take gives it a
            // null body again.
            if (!v.body.is_null()) {
                rec_member(out, "body");
                storage::json_text_value(out, v.body);
            }
            out += '}';
        });
    }
    if (!bases.empty()) {
        rec_member(out, "bases");
        rec_list(out, bases, [&](const MergeBase& b) {
            out += "{\"hash\":";
            core::json_string_append(out, b.hash);
            rec_member(out, "head");
            storage::json_text_value(out, b.head);
            out += '}';
        });
    }
}

void note_append(std::string& out, const Note& n) {
    out += "{\"v\":";
    rec_u64(out, n.v);
    rec_member(out, "device");
    core::json_string_append(out, n.device);
    rec_member(out, "name");
    core::json_string_append(out, n.name);
    rec_member(out, "at");
    rec_i64(out, n.at);
    rec_member(out, "applied");
    rec_u64_map(out, n.applied);
    rec_member(out, "pending");
    // Each entry goes out by position, as in ["card","x1",3], matching the Tuple form its reader
    // expects.
    rec_list(out, n.pending, [&](const NotePending& p) {
        out += '[';
        core::json_string_append(out, p.kind);
        out += ',';
        core::json_string_append(out, p.id);
        out += ',';
        rec_i64(out, p.ver);
        out += ']';
    });
    rec_member(out, "more");
    rec_u64(out, n.more);
    // An empty list is still written, as "marks":[], because a reader tells it apart from a note
    // without the member.
    if (n.marks) {
        rec_member(out, "marks");
        rec_list(out, *n.marks, [&](const NoteMark& m) {
            out += '[';
            core::json_string_append(out, m.hash);
            out += ',';
            rec_u64(out, m.seq);
            out += ']';
        });
    }
    out += '}';
}

// The marks of a note read as the original record, from its object form: none without the
// member; the marks of its leading entries when they read as such, otherwise marks for none.
void marks_take(const nlohmann::json& value, Note& note) {
    note.marks.reset();
    if (!value.is_object()) return;
    const auto it = value.find("marks");
    if (it == value.end() || it->is_null()) return;
    // From here on the note counts as having marks: every early return below leaves an empty list,
    // not an absent one. That matters to listed_version_held, which compares by number wherever an
    // entry has no mark.
    note.marks.emplace();
    // Marks pair with entries by index, so three marks for two entries cannot be matched and are
    // all dropped; two marks for three entries are fine.
    if (!it->is_array() || it->size() > note.pending.size()) return;
    // Collected aside, so that one malformed mark leaves none of those before it.
    std::vector<NoteMark> marks;
    for (const auto& m : *it) {
        if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_number_unsigned()) return;
        marks.push_back({m[0].get<std::string>(), m[1].get<std::uint64_t>()});
    }
    note.marks = std::move(marks);
}

void gen_append(std::string& out, const Gen& g) {
    out += "{\"gen\":";
    rec_u64(out, g.gen);
    rec_member(out, "seqs");
    rec_list(out, g.seqs, [&](std::uint64_t s) { rec_u64(out, s); });
    rec_member(out, "from");
    rec_u64(out, g.from);
    rec_member(out, "upto");
    rec_u64(out, g.upto);
    rec_member(out, "at");
    rec_i64(out, g.at);
    rec_member(out, "items");
    rec_list(out, g.items, [&](const GenItem& it) {
        out += '[';
        core::json_string_append(out, it.kind);
        out += ',';
        core::json_string_append(out, it.id);
        out += ',';
        rec_u64(out, it.seq);
        out += ']';
    });
    out += '}';
}

// Example: a chat of 12 messages whose last one changed and which gained another has start 11,
// delete_count 1, two items and len 13 (12 - 1 + 2).
void delta_append(std::string& out, const Delta& d) {
    out += "{\"base\":";
    core::json_string_append(out, d.base);
    rec_member(out, "head");
    storage::json_text_value(out, d.head);
    rec_member(out, "start");
    rec_u64(out, d.start);
    rec_member(out, "delete_count");
    rec_u64(out, d.delete_count);
    rec_member(out, "items");
    rec_list(out, d.items, [&](const nlohmann::json& m) { storage::json_text_value(out, m); });
    rec_member(out, "len");
    rec_u64(out, d.len);
    out += '}';
}

void item_append(std::string& out, const Item& it) {
    out += "{\"enc\":";
    core::json_string_append(out, it.enc);
    rec_member(out, "seq");
    rec_u64(out, it.seq);
    rec_member(out, "entry");
    entry_text_append(out, it.entry);
    // A null body is treated as no body, as its reader could not tell the two apart.
    if (it.body && !it.body->is_null()) {
        rec_member(out, "body");
        storage::json_text_value(out, *it.body);
    }
    if (it.times) {
        rec_member(out, "times");
        out += '[';
        rec_i64(out, it.times->first);
        out += ',';
        rec_i64(out, it.times->second);
        out += ']';
    }
    if (it.delta) {
        rec_member(out, "delta");
        delta_append(out, *it.delta);
    }
    if (it.piece) {
        rec_member(out, "piece");
        out += "{\"i\":";
        rec_u64(out, it.piece->i);
        rec_member(out, "n");
        rec_u64(out, it.piece->n);
        rec_member(out, "b64");
        core::json_string_append(out, it.piece->b64);
        out += '}';
    }
    // Comes after the table's members; enc, seq and entry are always written, so the leading comma
    // is valid.
    standing_members_append(out, it.standing, it.bases);
    out += '}';
}

}  // namespace

std::string item_standing_text(const std::vector<Version>& standing, const std::vector<MergeBase>& bases) {
    std::string out;
    standing_members_append(out, standing, bases);
    return out;
}

std::string note_text(const Note& n) {
    std::string out;
    note_append(out, n);
    return out;
}

std::string seen_text(const Seen& s) {
    std::string out = "{\"seq\":" + std::to_string(s.seq) + ",\"note\":";
    note_append(out, s.note);
    out += '}';
    return out;
}

std::string gen_text(const Gen& g) {
    std::string out;
    gen_append(out, g);
    return out;
}

std::string gens_text(const std::vector<Gen>& gens) {
    std::string out;
    rec_list(out, gens, [&](const Gen& g) { gen_append(out, g); });
    return out;
}

std::string item_text(const Item& it) {
    std::string out;
    item_append(out, it);
    return out;
}

namespace {

// The part's members before its items, up to the opening bracket of `items`.
std::string part_head(const Part& p) {
    std::string out = "{\"v\":";
    rec_u64(out, p.v);
    rec_member(out, "gen");
    rec_u64(out, p.gen);
    rec_member(out, "from");
    rec_u64(out, p.from);
    rec_member(out, "upto");
    rec_u64(out, p.upto);
    rec_member(out, "at");
    rec_i64(out, p.at);
    rec_member(out, "part");
    rec_u64(out, p.part);
    rec_member(out, "parts");
    rec_u64(out, p.parts);
    rec_member(out, "items");
    // Leaves both the array and the object open: part_text and part_text_of each close them with
    // "]}".
    out += '[';
    return out;
}

}  // namespace

std::string part_text(const Part& p) {
    std::string out = part_head(p);
    for (std::size_t i = 0; i < p.items.size(); ++i) {
        if (i) out += ',';
        item_append(out, p.items[i]);
    }
    out += "]}";
    return out;
}

// The item texts are pasted in as they are, without any check, so each must already be one
// complete JSON value.
std::string part_text_of(const Part& p, const std::vector<std::string>& item_texts) {
    std::size_t size = 0;
    // One byte per item for its comma, and two more below for the closing "]}". Texts of 10 and 20
    // bytes reserve 34 past the head and use 33, since the first item has no comma.
    for (const auto& t : item_texts) size += t.size() + 1;
    std::string out = part_head(p);
    out.reserve(out.size() + size + 2);
    for (std::size_t i = 0; i < item_texts.size(); ++i) {
        if (i) out += ',';
        out += item_texts[i];
    }
    out += "]}";
    return out;
}

std::string sent_text(const Sent& s) {
    std::string out = "{\"seq\":";
    rec_u64(out, s.seq);
    rec_member(out, "hash");
    core::json_string_append(out, s.hash);
    rec_member(out, "gen");
    rec_u64(out, s.gen);
    rec_member(out, "msgs");
    rec_list(out, s.msgs, [&](const std::string& m) { core::json_string_append(out, m); });
    out += '}';
    return out;
}

// The map `fresh` is written under the name "new", which C++ keeps as a keyword.
std::string peer_views_text(const std::vector<PeerView>& views) {
    std::string out;
    rec_list(out, views, [&](const PeerView& p) {
        out += "{\"device\":";
        core::json_string_append(out, p.device);
        rec_member(out, "name");
        core::json_string_append(out, p.name);
        rec_member(out, "at");
        rec_i64(out, p.at);
        rec_member(out, "offline");
        out += p.offline ? "true" : "false";
        rec_member(out, "changed");
        rec_list(out, p.changed, [&](const std::pair<std::string, std::string>& c) {
            out += '[';
            core::json_string_append(out, c.first);
            out += ',';
            core::json_string_append(out, c.second);
            out += ']';
        });
        rec_member(out, "new");
        rec_u64_map(out, p.fresh);
        rec_member(out, "more");
        rec_u64(out, p.more);
        out += '}';
    });
    return out;
}

// The text parsed once: the record's reader moves its own fields out and leaves the marks, which
// it skips, to marks_take.
Note note_read(std::string_view text) {
    PlacedJson placed = placed_json_read(text);
    Note note = RecordAt{text, placed.value, &placed.spot, placed.spot.end}.take<Note>();
    // Has to follow the table read, because marks_take measures the marks against the `pending`
    // already in the note.
    marks_take(placed.value, note);
    return note;
}

Seen seen_read(std::string_view text) {
    PlacedJson placed = placed_json_read(text);
    Seen seen = RecordAt{text, placed.value, &placed.spot, placed.spot.end}.take<Seen>();
    // The object test comes first because a positional Seen is an array, which has no members to
    // look up by name; its note then keeps no marks.
    if (placed.value.is_object() && placed.value.contains("note")) marks_take(placed.value["note"], seen.note);
    return seen;
}

// Records without extra members go straight through record_read; notes, seen notes, items and
// parts need the parsed value kept for a second look.
Gen gen_read(std::string_view text) { return record_read<Gen>(text); }
std::vector<Gen> gens_read(std::string_view text) { return record_read<std::vector<Gen>>(text); }
Item item_read(std::string_view text) {
    PlacedJson placed = placed_json_read(text);
    std::vector<Version> standing;
    std::vector<MergeBase> bases;
    // Runs before the table read, which moves fields out of the same parsed value; the results
    // wait in locals until the item exists.
    item_standing_take(placed.value, standing, bases);
    Item item = RecordAt{text, placed.value, &placed.spot, placed.spot.end}.take<Item>();
    item.standing = std::move(standing);
    item.bases = std::move(bases);
    return item;
}

Part part_read(std::string_view text) {
    PlacedJson placed = placed_json_read(text);
    std::vector<std::pair<std::vector<Version>, std::vector<MergeBase>>> extras;
    if (placed.value.is_object())
        if (const auto items = placed.value.find("items"); items != placed.value.end() && items->is_array())
            for (auto& item : *items) {
                // Every element gets a pair, even one that is no object, so that extras[i] belongs
                // to items[i].
                auto& [standing, bases] = extras.emplace_back();
                item_standing_take(item, standing, bases);
            }
    Part part = RecordAt{text, placed.value, &placed.spot, placed.spot.end}.take<Part>();
    // A part in positional form has no "items" member to find, so `extras` is empty and its items
    // keep no standing versions or bases.
    for (std::size_t i = 0; i < part.items.size() && i < extras.size(); ++i) {
        part.items[i].standing = std::move(extras[i].first);
        part.items[i].bases = std::move(extras[i].second);
    }
    return part;
}

// The two members are judged separately: a bad standing version drops all standing versions but
// leaves the bases, and the reverse. The value is changed on the way, and bodies moved out before
// a fault was met are not put back.
void item_standing_take(nlohmann::json& item, std::vector<Version>& standing, std::vector<MergeBase>& bases) {
    standing.clear();
    bases.clear();
    if (!item.is_object()) return;
    if (const auto it = item.find("standing"); it != item.end() && it->is_array()) {
        try {
            for (auto& v : *it) {
                // The throw joins the failures of entry_take in the one handler below, which drops
                // the whole list.
                if (!v.is_object() || !v.contains("entry")) throw std::invalid_argument("not a standing version");
                Version one{entry_take(v["entry"]), nullptr};
                if (const auto body = v.find("body"); body != v.end()) one.body = std::move(*body);
                standing.push_back(std::move(one));
            }
        } catch (const std::exception&) {
            standing.clear();
        }
    }
    if (const auto it = item.find("bases"); it != item.end() && it->is_array()) {
        for (auto& b : *it) {
            // For an element that is no object both iterators become end(), and the first test
            // below stops before either is dereferenced.
            const auto hash = b.is_object() ? b.find("hash") : b.end();
            const auto head = b.is_object() ? b.find("head") : b.end();
            if (hash == b.end() || !hash->is_string() || head == b.end() || !head->is_object()) {
                bases.clear();
                break;
            }
            bases.push_back({hash->get<std::string>(), std::move(*head)});
        }
    }
}

Sent sent_read(std::string_view text) { return record_read<Sent>(text); }
Delta delta_read(std::string_view text) { return record_read<Delta>(text); }
Piece piece_read(std::string_view text) { return record_read<Piece>(text); }

// Sent keeps these keys in place of whole messages, so a chat of 100 messages is remembered in
// 2400 characters of keys.
std::string message_key(const nlohmann::json& message) { return content_hash(message).substr(0, 24); }

}  // namespace ovik::sync
