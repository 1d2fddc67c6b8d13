#include "sync/apply/merge.hpp"

#include <algorithm>
#include <tuple>

#include "core/sha256.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/kinds.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;


MergeOutcome take_version(const Entry& e, const json& body) {
    MergeOutcome out;
    out.entry = e;
    out.body = body;
    return out;
}

// Two diverged versions in the version order: device text, then hash, as bytes.
bool version_before(const Entry& a, const Entry& b) {
    if (a.device != b.device) return a.device < b.device;
    return a.hash < b.hash;
}

// The version that stays, knowing what it stood against: the mark of the other side set aside
// against it (first, so the cut keeps it longest), what the other side was made from, and a
// number past both. A version later made from it covers the other side, and a device that meets
// the other side again holds it already, whatever order the versions came in; the other side's
// own device reads in the mark which version it lost to.
Entry covering(const Entry& winner, const Entry& loser) {
    Entry out = winner;
    out.history.clear();
    history_add(out.history, aside_mark(winner.hash, loser.hash), winner.hash);
    for (const auto& h : winner.history) history_add(out.history, h, winner.hash);
    if (loser.parent) history_add(out.history, *loser.parent, winner.hash);
    for (const auto& h : loser.history) history_add(out.history, h, winner.hash);
    history_trim(out.history);
    out.ver = std::max(winner.ver, loser.ver) + 1;
    return out;
}

// Theirs, made from ours, taken in its place: it stays kept over what ours was kept over, so a
// settlement of that conflict and a version made from the kept one end alike in either order,
// and a version set aside never comes back from the conflict table. A row that learned so is a
// version past theirs, so the devices holding theirs learn it in turn.
MergeOutcome take_over(const Entry& ours, const Entry& theirs, const json& body) {
    Entry taken = theirs;
    if (marks_carry(taken, ours)) taken.ver = theirs.ver + 1;
    return take_version(taken, body);
}

// The outcome that keeps this device's version: its row learns the other side.
MergeOutcome keep_local(const Entry& l, const Entry& i) {
    MergeOutcome out;
    out.entry = covering(l, i);
    return out;
}

// An absent text sorts before every present one.
int optional_compare(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
    return a->compare(*b) < 0 ? -1 : (*a == *b ? 0 : 1);
}

// Two rows of one content in one order every device reaches alike, whichever side it is on:
// ver, at, device, parent, event, then the histories.
bool row_after(const Entry& a, const Entry& b) {
    if (a.ver != b.ver) return a.ver > b.ver;
    if (a.at != b.at) return a.at > b.at;
    if (a.device != b.device) return a.device > b.device;
    if (int c = optional_compare(a.parent, b.parent); c != 0) return c > 0;
    if (int c = optional_compare(a.event, b.event); c != 0) return c > 0;
    return a.history > b.history;
}

// Same content, different rows: the later row, with what the other one's history adds. A row
// that learned from the other is a version past both, the same on both sides, so the two
// settle on it instead of handing their rows back and forth.
MergeOutcome metadata_merge(const Entry& l, const Entry& i) {
    const bool local_wins = row_after(l, i);
    const Entry& winner = local_wins ? l : i;
    const Entry& loser = local_wins ? i : l;
    Entry merged = winner;
    if (loser.parent) history_add(merged.history, *loser.parent, winner.hash);
    for (const auto& h : loser.history) history_add(merged.history, h, winner.hash);
    history_trim(merged.history);
    if (merged.history != winner.history) merged.ver = winner.ver + 1;
    MergeOutcome out;
    if (!entry_equal(merged, l)) out.entry = std::move(merged);
    return out;
}

const json& messages_of(const json& body) {
    static const json empty = json::array();
    if (body.is_object()) {
        auto it = body.find("messages");
        if (it != body.end() && it->is_array()) return *it;
    }
    return empty;
}

std::optional<json> merge_base(const Entry& f, const Entry& s, const BaseLookup& base) {
    std::vector<const std::string*> chain{&f.hash};
    for (const auto& h : f.history) chain.push_back(&h);
    for (const auto* h : chain) {
        if (*h == s.hash || std::find(s.history.begin(), s.history.end(), *h) != s.history.end()) {
            return base ? base(*h) : std::nullopt;
        }
    }
    return std::nullopt;
}

const json* member(const json& v, const std::string& key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

MergeOutcome vevu_fork(const Entry& l, const Entry& f, const Entry& s, const json& sb, std::size_t p,
                       const Entry& incoming, const json& incoming_body) {
    const auto bid = branch_id(s.id, s.hash);
    json branch = sb.is_object() ? sb : json::object();
    branch["id"] = bid;
    if (s.kind == "vode") {
        const json* title = member(sb, "title");
        const std::string base_title = title && title->is_string() && !title->get_ref<const std::string&>().empty()
                                           ? title->get<std::string>()
                                           : std::string("New chat");
        branch["title"] = base_title + " (synced branch)";
        branch["branchOf"] = json{{"vode", s.id}, {"at", p}};
    }
    Entry be;
    be.kind = s.kind;
    be.id = bid;
    be.ver = 1;
    be.hash = sync_item_body_key(s.kind, branch);
    be.parent = s.hash;
    be.history = {s.hash, f.hash};
    be.deleted = false;
    be.at = s.at;
    be.device = s.device;
    auto conflict = conflict_record("fork", f, s, sb, &s == &l);
    conflict.branch = bid;
    MergeOutcome out = &s == &l ? take_version(covering(incoming, l), incoming_body) : keep_local(l, incoming);
    out.conflict = std::move(conflict);
    out.branch = std::make_pair(std::move(be), std::move(branch));
    return out;
}

// Both live, chat-like: messages joined when one list extends the other, other fields merged
// against the recorded base; a fork when the lists part ways.
MergeOutcome vevu_merge(const Entry& l, const json& lb, const Entry& i, const json& ib, const BaseLookup& base,
                        std::optional<bool> local_first_given = std::nullopt) {
    const bool local_first = local_first_given ? *local_first_given : version_before(l, i);
    const Entry& f = local_first ? l : i;
    const Entry& s = local_first ? i : l;
    const json& fb = local_first ? lb : ib;
    const json& sb = local_first ? ib : lb;
    const json& mf = messages_of(fb);
    const json& ms = messages_of(sb);
    const std::size_t n = std::min(mf.size(), ms.size());
    std::size_t p = 0;
    while (p < n && content_equal(&mf[p], &ms[p])) ++p;
    if (p < n) return vevu_fork(l, f, s, sb, p, i, ib);

    const json& messages = ms.size() > mf.size() ? ms : mf;
    const auto c = merge_base(f, s, base);
    const json a = without_messages(fb);
    const json b = without_messages(sb);
    std::vector<std::string> keys;
    if (a.is_object())
        for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    if (b.is_object())
        for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    json merged = json::object();
    bool field_conflict = false;
    for (const auto& k : keys) {
        const json* av = member(a, k);
        const json* bv = member(b, k);
        const json* cv = c ? member(*c, k) : nullptr;
        const json* take = av;
        if (content_equal(av, bv)) {
            take = av;
        } else if (!c) {
            field_conflict = true;
        } else if (content_equal(bv, cv)) {
            take = av;
        } else if (content_equal(av, cv)) {
            take = bv;
        } else {
            field_conflict = true;
        }
        if (take) merged[k] = *take;
    }
    merged["messages"] = messages;
    const auto h = sync_item_body_key(f.kind, merged);
    Entry me;
    if (h == f.hash) {
        me = covering(f, s);
    } else if (h == s.hash) {
        me = covering(s, f);
    } else {
        me.kind = f.kind;
        me.id = f.id;
        me.ver = std::max(f.ver, s.ver) + 1;
        me.hash = h;
        me.parent = f.hash;
        history_add(me.history, f.hash, h);
        history_add(me.history, s.hash, h);
        for (const auto& x : f.history) history_add(me.history, x, h);
        for (const auto& x : s.history) history_add(me.history, x, h);
        history_trim(me.history);
        me.deleted = false;
        me.at = std::max(f.at, s.at);
        me.device = f.device;
    }
    MergeOutcome out;
    if (field_conflict) out.conflict = conflict_record("edit", f, s, sb, &s == &l);
    if (!entry_equal(me, l)) {
        out.entry = std::move(me);
        if (h != l.hash) out.body = std::move(merged);  // else only the ledger row learns
    }
    return out;
}

}  // namespace

bool content_equal(const json* a, const json* b) {
    static const json null_value;
    return content_hash(a ? *a : null_value) == content_hash(b ? *b : null_value);
}

std::string conflict_id(std::string_view kind, std::string_view id, std::string_view winner_hash,
                        std::string_view loser_hash) {
    std::string text;
    text.reserve(kind.size() + id.size() + winner_hash.size() + loser_hash.size() + 3);
    text.append(kind).push_back('\0');
    text.append(id).push_back('\0');
    text.append(winner_hash).push_back('\0');
    text.append(loser_hash);
    const auto hex = core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return hex.substr(0, 32);
}

ConflictRecord conflict_record(std::string reason, const Entry& winner, const Entry& loser, const json& loser_body, bool mine) {
    ConflictRecord r;
    r.id = conflict_id(loser.kind, loser.id, winner.hash, loser.hash);
    r.loser = loser;
    r.winner_hash = winner.hash;
    r.body = loser_body;
    r.reason = std::move(reason);
    r.mine = mine;
    return r;
}

std::string branch_id(std::string_view item_id, std::string_view hash) {
    // Hashes are ASCII hex, so 12 bytes are 12 characters; a non-ASCII hash is cut at a
    // character boundary all the same.
    std::size_t cut = 0, chars = 0;
    while (cut < hash.size() && chars < 12) {
        ++cut;
        while (cut < hash.size() && (static_cast<unsigned char>(hash[cut]) & 0xC0) == 0x80) ++cut;
        ++chars;
    }
    std::string out(item_id);
    out.push_back('~');
    out.append(hash.substr(0, cut));
    return out;
}

std::optional<std::string> branch_source_id(std::string_view id) {
    const auto cut = id.rfind('~');
    if (cut == std::string_view::npos) return std::nullopt;
    return std::string(id.substr(0, cut));
}

namespace {

// This device's version was set aside elsewhere against `kept`, the incoming version or one it
// was made from: the incoming version is taken, and ours is listed as the conflict that merge
// listed there (its id names the version kept). A deletion of ours is listed as a deletion; a
// live version of ours as an edit, whether the library now holds an edit or a deletion, so the
// person's choice of it puts it back. A chat where the kept version itself came is merged again
// with it first, which forks it off to the same branch.
MergeOutcome set_aside_here(const Entry& l, const json& lb, const Entry& i, const json& ib, const std::string& kept,
                            const BaseLookup& base) {
    if (chat_like_kind(l.kind) && !l.deleted && !i.deleted && kept == i.hash) return vevu_merge(l, lb, i, ib, base, false);
    MergeOutcome out = take_over(l, i, ib);
    if (l.deleted && i.deleted) return out;
    std::string reason = l.deleted ? "deleted" : "edit";
    std::optional<std::string> branch;
    if (!l.deleted && !i.deleted && chat_like_kind(l.kind)) {
        // Chats whose messages part ways were forked, the set-aside one to its branch.
        const json& ml = messages_of(lb);
        const json& mi = messages_of(ib);
        for (std::size_t p = 0; p < std::min(ml.size(), mi.size()); ++p)
            if (!content_equal(&ml[p], &mi[p])) {
                reason = "fork";
                branch = branch_id(l.id, l.hash);
                break;
            }
    }
    ConflictRecord c;
    c.id = conflict_id(l.kind, l.id, kept, l.hash);
    c.loser = l;
    c.winner_hash = kept;
    c.branch = std::move(branch);
    c.body = lb;
    c.reason = std::move(reason);
    c.mine = true;
    out.conflict = std::move(c);
    return out;
}

}  // namespace

MergeOutcome merge_entry(const std::optional<Entry>& local, const json& local_body, const Entry& incoming,
                         const json& incoming_body, const BaseLookup& base) {
    if (!local) return take_version(incoming, incoming_body);
    const Entry& l = *local;
    const Entry& i = incoming;
    const auto rel = entry_relation(l, i);
    if (rel == Relation::Same) {
        if (entry_equal(l, i)) return {};
        return metadata_merge(l, i);
    }
    if (rel == Relation::OursAhead) return {};
    if (i.event && !l.deleted) {
        MergeOutcome out;
        out.conflict = conflict_record("restore", l, i, incoming_body, false);
        return out;
    }
    if (rel == Relation::TheirsAhead) return take_over(l, i, incoming_body);

    // Diverged in what they were made from. Where a side's history marks the other as set aside
    // (by a merge on some device, against it or a version it was made from), that stands.
    const auto ours_kept = set_aside_against(l, i);
    const auto theirs_kept = set_aside_against(i, l);
    if (ours_kept && !theirs_kept) {
        // It lost to a version ours was made from: it stays out, and is listed as the conflict
        // that merge listed, here too (a chat's was forked off to a branch, or lost nothing).
        MergeOutcome out;
        if (chat_like_kind(l.kind)) return out;
        ConflictRecord c;
        c.id = conflict_id(i.kind, i.id, *ours_kept, i.hash);
        c.loser = i;
        c.winner_hash = *ours_kept;
        c.body = incoming_body;
        c.reason = i.deleted ? "deleted" : "edit";
        out.conflict = std::move(c);
        return out;
    }
    if (theirs_kept && !ours_kept) return set_aside_here(l, local_body, i, incoming_body, *theirs_kept, base);

    // Otherwise whichever side stays is recorded knowing the other.
    const bool local_first = version_before(l, i);
    if (l.deleted && i.deleted) {
        MergeOutcome out;
        out.entry = local_first ? covering(l, i) : covering(i, l);
        return out;
    }
    if (l.deleted) {
        auto out = take_version(covering(i, l), incoming_body);
        out.conflict = conflict_record("deleted", i, l, local_body, true);
        return out;
    }
    if (i.deleted) {
        MergeOutcome out = keep_local(l, i);
        out.conflict = conflict_record("deleted", l, i, incoming_body, false);
        return out;
    }
    if (!chat_like_kind(l.kind)) {
        const Entry& f = local_first ? l : i;
        const Entry& s = local_first ? i : l;
        const json& sb = local_first ? incoming_body : local_body;
        MergeOutcome out = local_first ? keep_local(l, i) : take_version(covering(i, l), incoming_body);
        out.conflict = conflict_record("edit", f, s, sb, &s == &l);
        return out;
    }
    return vevu_merge(l, local_body, i, incoming_body, base);
}

std::optional<ConflictRecord> fork_conflict_make(const Entry& b, const json& body, const std::optional<Entry>& source) {
    if (!chat_like_kind(b.kind) || b.history.size() != 2 || !b.parent) return std::nullopt;
    const auto source_id = branch_source_id(b.id);
    if (!source_id) return std::nullopt;
    if (*b.parent != b.history[0] || b.id != branch_id(*source_id, *b.parent)) return std::nullopt;
    json restored = body.is_object() ? body : json::object();
    restored["id"] = *source_id;
    if (b.kind == "vode") {
        restored.erase("branchOf");
        auto it = restored.find("title");
        static constexpr std::string_view kTail = " (synced branch)";
        if (it != restored.end() && it->is_string()) {
            const auto& t = it->get_ref<const std::string&>();
            if (t.size() >= kTail.size() && std::string_view(t).substr(t.size() - kTail.size()) == kTail) {
                *it = t.substr(0, t.size() - kTail.size());
            }
        }
    }
    ConflictRecord r;
    r.loser = b;
    r.loser.id = *source_id;
    r.loser.hash = *b.parent;
    r.loser.parent.reset();
    r.loser.history.clear();
    r.id = conflict_id(b.kind, *source_id, b.history[1], *b.parent);
    r.winner_hash = b.history[1];
    r.branch = b.id;
    r.body = std::move(restored);
    r.reason = "fork";
    r.mine = source && entry_knows(*source, *b.parent);
    return r;
}

}  // namespace ovik::sync
