/*
 * Turns picture sync values into JSON text and back, and keeps the bookkeeping ones in sync_state.
 * Writers build ordered_json, so members stay in the order the code sets them. Readers parse
 * strictly, pull members through PicFields and return nothing once a required member is missing or
 * one has the wrong type. The load and store functions join a key builder with a reader or writer,
 * so an absent value and an unreadable one look the same to the caller.
 */
#include "sync/pictures/pic_records.hpp"

#include <limits>

#include "core/crypto.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "media/image_store.hpp"
#include "sync/ledger/sync_state.hpp"

namespace ovik::sync {

namespace {


// Reads the members of one object by the records' rules: a missing required member, a wrong
// type or a fraction in an integer field makes the whole record unreadable (`ok` false).
class PicFields {
public:
    explicit PicFields(const nlohmann::json& object) : o_(object) {}
    bool ok() const { return ok_; }

    // A missing member clears ok only when it is required; a null member counts as present.
    // Failure is never reset, so a reader can call getter after getter and test ok once at the
    // end.
    const nlohmann::json* find(const char* key, bool required) {
        const auto it = o_.find(key);
        if (it == o_.end()) {
            if (required) ok_ = false;
            return nullptr;
        }
        return &*it;
    }
    void u64(const char* key, std::uint64_t& out) {
        if (const nlohmann::json* v = find(key, true)) {
            if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
            else ok_ = false;
        }
    }
    void i64(const char* key, std::int64_t& out) {
        if (const nlohmann::json* v = find(key, true)) {
            // The parser stores non-negative integers as unsigned and negative ones as signed, so
            // each needs its own branch: 9223372036854775807 passes, 9223372036854775808 would not
            // fit and fails, and -5 takes the second branch.
            if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
                out = static_cast<std::int64_t>(v->get<std::uint64_t>());
            else if (v->is_number_integer() && !v->is_number_unsigned())
                out = v->get<std::int64_t>();
            else
                ok_ = false;
        }
    }
    void text(const char* key, std::string& out) {
        if (const nlohmann::json* v = find(key, true)) {
            if (v->is_string()) out = v->get<std::string>();
            else ok_ = false;
        }
    }
    // Missing or null: none.
    void optional_text(const char* key, std::optional<std::string>& out) {
        if (const nlohmann::json* v = find(key, false)) {
            if (v->is_string()) out = v->get<std::string>();
            else if (!v->is_null()) ok_ = false;
        }
    }
    // A wrong element stops the read with the earlier ones already in out, so the result counts
    // only while ok holds.
    void texts(const char* key, std::vector<std::string>& out, bool required) {
        if (const nlohmann::json* v = find(key, required)) {
            if (!v->is_array()) {
                ok_ = false;
                return;
            }
            for (const auto& e : *v) {
                if (!e.is_string()) {
                    ok_ = false;
                    return;
                }
                out.push_back(e.get<std::string>());
            }
        }
    }
    void u64s(const char* key, std::vector<std::uint64_t>& out) {
        if (const nlohmann::json* v = find(key, true)) {
            if (!v->is_array()) {
                ok_ = false;
                return;
            }
            for (const auto& e : *v) {
                if (!e.is_number_unsigned()) {
                    ok_ = false;
                    return;
                }
                out.push_back(e.get<std::uint64_t>());
            }
        }
    }

private:
    // Held by reference: the parsed object must outlive the reader.
    const nlohmann::json& o_;
    bool ok_ = true;
};

// Text that does not parse comes back as a discarded value, which is not an object, so one test
// covers both bad syntax and a wrong top level.
std::optional<nlohmann::json> pic_object_of(std::string_view text) {
    auto doc = core::json_read_strict_or_discarded(text);
    if (!doc.is_object()) return std::nullopt;
    return doc;
}

// Fills inv as it goes and can leave it half filled when it returns false; both callers then drop
// it.
bool inventory_from(const nlohmann::json& o, Inventory& inv) {
    PicFields f(o);
    f.u64("v", inv.v);
    f.i64("at", inv.at);
    if (const nlohmann::json* names = f.find("names", true)) {
        if (!names->is_array()) return false;
        for (const auto& e : *names) {
            // An entry is a pair such as ["abc", 512]. A third element or a negative size refuses
            // the whole inventory, not just that entry.
            if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number_unsigned()) return false;
            inv.names.emplace_back(e[0].get<std::string>(), e[1].get<std::uint64_t>());
        }
    }
    // An absent want reads as an empty list, though inventory_json writes one even when it is
    // empty.
    f.texts("want", inv.want, false);
    return f.ok();
}

// Shared by the record and inventory_hash, so both see the names in the same form and order.
nlohmann::ordered_json names_json(const Inventory& inv) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& [name, size] : inv.names) names.push_back(nlohmann::ordered_json::array({name, size}));
    return names;
}

nlohmann::ordered_json inventory_json(const Inventory& inv) {
    nlohmann::ordered_json o;
    o["v"] = inv.v;
    o["at"] = inv.at;
    o["names"] = names_json(inv);
    o["want"] = inv.want;
    return o;
}

}  // namespace

std::string inventory_write(const Inventory& inv) { return inventory_json(inv).dump(); }

std::optional<Inventory> inventory_read(std::string_view text) {
    const auto o = pic_object_of(text);
    Inventory inv;
    if (!o || !inventory_from(*o, inv)) return std::nullopt;
    return inv;
}

std::string pic_part_write(const PicPart& part) {
    nlohmann::ordered_json o;
    o["v"] = part.v;
    o["name"] = part.name;
    o["gen"] = part.gen;
    o["i"] = part.i;
    o["n"] = part.n;
    o["b64"] = part.b64;
    // Left out when unset rather than written as null; the reader takes either as none.
    if (part.card) o["card"] = *part.card;
    if (part.mime) o["mime"] = *part.mime;
    return o.dump();
}

// Presence and type alone decide here: gen, i and n come back as written and are not compared with
// each other.
std::optional<PicPart> pic_part_read(std::string_view text) {
    const auto o = pic_object_of(text);
    if (!o) return std::nullopt;
    PicPart part;
    PicFields f(*o);
    f.u64("v", part.v);
    f.text("name", part.name);
    f.u64("gen", part.gen);
    f.u64("i", part.i);
    f.u64("n", part.n);
    f.text("b64", part.b64);
    f.optional_text("card", part.card);
    f.optional_text("mime", part.mime);
    if (!f.ok()) return std::nullopt;
    return part;
}

std::string pics_seen_write(const PicsSeen& seen) {
    nlohmann::ordered_json o;
    o["seq"] = seen.seq;
    o["inv"] = inventory_json(seen.inv);
    return o.dump();
}

std::optional<PicsSeen> pics_seen_read(std::string_view text) {
    const auto o = pic_object_of(text);
    if (!o) return std::nullopt;
    PicsSeen seen;
    PicFields f(*o);
    f.u64("seq", seen.seq);
    const nlohmann::json* inv = f.find("inv", true);
    // ok has to be tested first: it is false when the member is missing, which keeps the null
    // pointer from being followed.
    if (!f.ok() || !inv->is_object() || !inventory_from(*inv, seen.inv)) return std::nullopt;
    return seen;
}

std::string pics_mine_write(const PicsMine& mine) {
    nlohmann::ordered_json o;
    o["seq"] = mine.seq;
    o["at"] = mine.at;
    o["hash"] = mine.hash;
    return o.dump();
}

std::optional<PicsMine> pics_mine_read(std::string_view text) {
    const auto o = pic_object_of(text);
    if (!o) return std::nullopt;
    PicsMine mine;
    PicFields f(*o);
    f.u64("seq", mine.seq);
    f.i64("at", mine.at);
    f.text("hash", mine.hash);
    if (!f.ok()) return std::nullopt;
    return mine;
}

std::string pics_ups_write(const std::vector<PicsUp>& ups) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& up : ups) {
        nlohmann::ordered_json o;
        o["name"] = up.name;
        o["seqs"] = up.seqs;
        o["at"] = up.at;
        o["bytes"] = up.bytes;
        list.push_back(std::move(o));
    }
    return list.dump();
}

// All or nothing: one bad entry refuses the whole list, which pics_ups_load then turns into an
// empty one.
std::optional<std::vector<PicsUp>> pics_ups_read(std::string_view text) {
    const auto doc = core::json_read_strict_or_discarded(text);
    if (!doc.is_array()) return std::nullopt;
    std::vector<PicsUp> ups;
    for (const auto& e : doc) {
        if (!e.is_object()) return std::nullopt;
        PicsUp up;
        PicFields f(e);
        f.text("name", up.name);
        f.u64s("seqs", up.seqs);
        f.i64("at", up.at);
        f.u64("bytes", up.bytes);
        if (!f.ok()) return std::nullopt;
        ups.push_back(std::move(up));
    }
    return ups;
}

// Leaves out v and at, so an inventory that differs only in its time hashes alike and
// sync_pics_exchange can skip posting it again. Order counts: the same names in another order give
// another hash.
std::string inventory_hash(const Inventory& inv) {
    return core::bytes_sha256_hex(core::as_bytes(nlohmann::ordered_json::array({names_json(inv), inv.want}).dump()));
}

// The UTF-8 test matters to the writers above, because dump throws on a string that is not valid
// UTF-8.
bool picture_name_ok(std::string_view name) { return media::image_key_is_safe(name) && core::valid_utf8(name); }

// Changing one of these prefixes loses sight of the values already stored under it.
std::string pics_seen_key(std::string_view peer) { return "pics:" + std::string(peer); }
std::string pics_mine_key(std::string_view transport) { return "mypics:" + std::string(transport); }
std::string pics_up_key(std::string_view transport) { return "picsup:" + std::string(transport); }

std::optional<PicsSeen> pics_seen_load(db::Db& db, std::string_view peer) {
    const auto value = sync_state_fetch(db, pics_seen_key(peer));
    return value ? pics_seen_read(*value) : std::nullopt;
}
void pics_seen_store(db::Db& db, std::string_view peer, const PicsSeen& seen) {
    sync_state_set(db, pics_seen_key(peer), pics_seen_write(seen));
}
std::optional<PicsMine> pics_mine_load(db::Db& db, std::string_view transport) {
    const auto value = sync_state_fetch(db, pics_mine_key(transport));
    return value ? pics_mine_read(*value) : std::nullopt;
}
void pics_mine_store(db::Db& db, std::string_view transport, const PicsMine& mine) {
    sync_state_set(db, pics_mine_key(transport), pics_mine_write(mine));
}
std::vector<PicsUp> pics_ups_load(db::Db& db, std::string_view transport) {
    const auto value = sync_state_fetch(db, pics_up_key(transport));
    if (!value) return {};
    return pics_ups_read(*value).value_or(std::vector<PicsUp>{});
}
void pics_ups_store(db::Db& db, std::string_view transport, const std::vector<PicsUp>& ups) {
    sync_state_set(db, pics_up_key(transport), pics_ups_write(ups));
}

// With a stored seq of 7 and uploads holding [3, 4] and [], the entry is [7, [3]]. The first seq
// is enough to identify an upload, since send_picture also writes it as gen into every part.
nlohmann::json pics_note_entry(const std::optional<PicsMine>& mine, const std::vector<PicsUp>& ups) {
    nlohmann::json firsts = nlohmann::json::array();
    for (const auto& up : ups)
        if (!up.seqs.empty()) firsts.push_back(up.seqs.front());
    return nlohmann::json::array({mine ? mine->seq : 0, std::move(firsts)});
}

}  // namespace ovik::sync
