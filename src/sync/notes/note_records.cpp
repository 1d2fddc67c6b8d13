#include "sync/notes/note_records.hpp"

#include "core/json_escape.hpp"
#include "storage/json_text_write.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/notes/entry_record.hpp"

namespace ovik::sync {
namespace {

void rec_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void rec_i64(std::string& out, std::int64_t v) { out += std::to_string(v); }

void rec_member(std::string& out, const char* name) {
    out += ',';
    out += '"';
    out += name;
    out += "\":";
}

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
    out += '}';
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
    out += '}';
}

// ---- readers ----

constexpr RecordField kNoteFields[] = {{"v"}, {"device"}, {"name"}, {"at"}, {"applied"}, {"pending"}, {"more"}};
constexpr RecordField kSeenFields[] = {{"seq"}, {"note"}};
constexpr RecordField kGenFields[] = {{"gen"}, {"seqs"}, {"from"}, {"upto"}, {"at"}, {"items"}};
constexpr RecordField kPartFields[] = {{"v"}, {"gen"}, {"from"}, {"upto"}, {"at"}, {"part"}, {"parts"}, {"items"}};
constexpr RecordField kItemFields[] = {{"enc"}, {"seq"}, {"entry"}, record_optional("body"), record_optional("times"),
                                       record_optional("delta"), record_optional("piece")};
constexpr RecordField kDeltaFields[] = {{"base"}, {"head"}, {"start"}, {"delete_count"}, {"items"}, {"len"}};
constexpr RecordField kPieceFields[] = {{"i"}, {"n"}, {"b64"}};
constexpr RecordField kSentFields[] = {{"seq"}, {"hash"}, {"gen"}, {"msgs"}};

Note note_at(const RecordAt& at) {
    Note n;
    record_struct(at, "Note", kNoteFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: n.v = record_u64(v); break;
            case 1: n.device = record_text(v); break;
            case 2: n.name = record_text(v); break;
            case 3: n.at = record_i64(v); break;
            case 4: {
                if (!v.v.is_object()) v.fail_type("a map");
                std::size_t k = 0;
                auto& members = v.v.get_ref<nlohmann::json::object_t&>();
                auto take = [&](const std::string& key, nlohmann::json& value) { n.applied[key] = record_u64(v.child(k++, value)); };
                if (v.spot && !v.spot->keys.empty())
                    for (const auto& key : v.spot->keys) take(key, members.at(key));
                else
                    for (auto& [key, value] : members) take(key, value);
                break;
            }
            case 5:
                record_each(v, "a sequence", [&](const RecordAt& e) {
                    NotePending p;
                    record_tuple(e, 3, [&](std::size_t i, const RecordAt& x) {
                        if (i == 0) p.kind = record_text(x);
                        if (i == 1) p.id = record_text(x);
                        if (i == 2) p.ver = record_i64(x);
                    });
                    n.pending.push_back(std::move(p));
                });
                break;
            case 6: n.more = record_u64(v); break;
            default: break;  // a field the table does not name
        }
    });
    return n;
}

Gen gen_at(const RecordAt& at) {
    Gen g;
    record_struct(at, "Gen", kGenFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: g.gen = record_u64(v); break;
            case 1: record_each(v, "a sequence", [&](const RecordAt& s) { g.seqs.push_back(record_u64(s)); }); break;
            case 2: g.from = record_u64(v); break;
            case 3: g.upto = record_u64(v); break;
            case 4: g.at = record_i64(v); break;
            case 5:
                record_each(v, "a sequence", [&](const RecordAt& e) {
                    GenItem it;
                    record_tuple(e, 3, [&](std::size_t i, const RecordAt& x) {
                        if (i == 0) it.kind = record_text(x);
                        if (i == 1) it.id = record_text(x);
                        if (i == 2) it.seq = record_u64(x);
                    });
                    g.items.push_back(std::move(it));
                });
                break;
            default: break;  // a field the table does not name
        }
    });
    return g;
}

Delta delta_at(const RecordAt& at) {
    Delta d;
    record_struct(at, "Delta", kDeltaFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: d.base = record_text(v); break;
            case 1: d.head = std::move(v.v); break;
            case 2: d.start = record_u64(v); break;
            case 3: d.delete_count = record_u64(v); break;
            case 4: record_each(v, "a sequence", [&](const RecordAt& m) { d.items.push_back(std::move(m.v)); }); break;
            case 5: d.len = record_u64(v); break;
            default: break;  // a field the table does not name
        }
    });
    return d;
}

Piece piece_at(const RecordAt& at) {
    Piece p;
    record_struct(at, "Piece", kPieceFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: p.i = record_u64(v); break;
            case 1: p.n = record_u64(v); break;
            case 2: p.b64 = record_text(v); break;
            default: break;  // a field the table does not name
        }
    });
    return p;
}

Item item_at(const RecordAt& at) {
    Item it;
    record_struct(at, "Item", kItemFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: it.enc = record_text(v); break;
            case 1: it.seq = record_u64(v); break;
            case 2: it.entry = entry_read_at(v); break;
            case 3: it.body = std::move(v.v); break;
            case 4: {
                std::pair<std::int64_t, std::int64_t> t;
                record_tuple(v, 2, [&](std::size_t i, const RecordAt& x) { (i == 0 ? t.first : t.second) = record_i64(x); });
                it.times = t;
                break;
            }
            case 5: it.delta = delta_at(v); break;
            case 6: it.piece = piece_at(v); break;
            default: break;  // a field the table does not name
        }
    });
    return it;
}

Part part_at(const RecordAt& at) {
    Part p;
    record_struct(at, "Part", kPartFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: p.v = record_u64(v); break;
            case 1: p.gen = record_u64(v); break;
            case 2: p.from = record_u64(v); break;
            case 3: p.upto = record_u64(v); break;
            case 4: p.at = record_i64(v); break;
            case 5: p.part = record_u64(v); break;
            case 6: p.parts = record_u64(v); break;
            case 7: record_each(v, "a sequence", [&](const RecordAt& i) { p.items.push_back(item_at(i)); }); break;
            default: break;  // a field the table does not name
        }
    });
    return p;
}

Sent sent_at(const RecordAt& at) {
    Sent s;
    record_struct(at, "Sent", kSentFields, [&](std::size_t f, const RecordAt& v) {
        switch (f) {
            case 0: s.seq = record_u64(v); break;
            case 1: s.hash = record_text(v); break;
            case 2: s.gen = record_u64(v); break;
            case 3: record_each(v, "a sequence", [&](const RecordAt& m) { s.msgs.push_back(record_text(m)); }); break;
            default: break;  // a field the table does not name
        }
    });
    return s;
}

Seen seen_at(const RecordAt& at) {
    Seen s;
    record_struct(at, "Seen", kSeenFields, [&](std::size_t f, const RecordAt& v) {
        if (f == 0) s.seq = record_u64(v);
        if (f == 1) s.note = note_at(v);
    });
    return s;
}

template <class R, class F>
R rec_read_whole(std::string_view text, F&& f) {
    return record_read_text<R>(text, std::forward<F>(f));
}

}  // namespace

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

std::string part_text_of(const Part& p, const std::vector<std::string>& item_texts) {
    std::size_t size = 0;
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

Note note_read(std::string_view text) { return rec_read_whole<Note>(text, note_at); }
Seen seen_read(std::string_view text) { return rec_read_whole<Seen>(text, seen_at); }
Gen gen_read(std::string_view text) { return rec_read_whole<Gen>(text, gen_at); }
std::vector<Gen> gens_read(std::string_view text) {
    return rec_read_whole<std::vector<Gen>>(text, [](const RecordAt& root) {
        std::vector<Gen> out;
        record_each(root, "a sequence", [&](const RecordAt& g) { out.push_back(gen_at(g)); });
        return out;
    });
}
Item item_read(std::string_view text) { return rec_read_whole<Item>(text, item_at); }
Part part_read(std::string_view text) { return rec_read_whole<Part>(text, part_at); }
Sent sent_read(std::string_view text) { return rec_read_whole<Sent>(text, sent_at); }
Delta delta_read(std::string_view text) { return rec_read_whole<Delta>(text, delta_at); }
Piece piece_read(std::string_view text) { return rec_read_whole<Piece>(text, piece_at); }

std::string message_key(const nlohmann::json& message) { return content_hash(message).substr(0, 24); }

}  // namespace ovik::sync
