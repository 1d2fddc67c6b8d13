/*
 * Joins two versions of one chat in memory, without touching the database; a base version is
 * fetched through the caller's lookup. chat_join compares the messages first: if they part ways,
 * the second version becomes a branch and nothing else is joined. Otherwise the longer list is
 * kept and the other fields are merged against the base, giving one side's own row or a new merged
 * one. The order of the arguments matters, as the first version wins where both changed a field.
 */
#include "sync/apply/merge.hpp"

#include <algorithm>
#include <vector>

#include "core/sha256.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/clock.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

// The first hash of the first version's line that the second also names: the version both were
// made from, whose fields the join reads.
std::optional<std::string> merge_base_hash(const Entry& f, const Entry& s) {
    const auto named_by_s = [&s](const std::string& h) {
        return h == s.hash || std::find(s.history.begin(), s.history.end(), h) != s.history.end();
    };
    // The second version was made from the first, so the first is itself the base. Otherwise, with
    // the first's history [B, A] and the second's [C, B], the answer is B.
    if (named_by_s(f.hash)) return f.hash;
    for (const auto& h : f.history)
        if (!history_mark(h) && named_by_s(h)) return h;
    return std::nullopt;
}

const json* member_of(const json& v, const std::string& key) {
    // Null stands for a missing key and for a body that is no object; content_equal then reads it
    // as JSON null.
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

void history_add_once(std::vector<std::string>& history, const std::string& h, const std::string& own) {
    if (h == own || std::find(history.begin(), history.end(), h) != history.end()) return;
    history.push_back(h);
}

// The row of a join equal to neither side: made of both, named merged, its number past both;
// its clock joins theirs, so whatever is made from it was made after both.
Entry merged_row(const Entry& f, const Entry& s, const std::string& h) {
    Entry me;
    me.kind = f.kind;
    me.id = f.id;
    // Versions 4 and 7 give 8.
    me.ver = std::max(f.ver, s.ver) + 1;
    me.hash = h;
    me.parent = f.hash;
    std::vector<std::string> named;
    history_add_once(named, f.hash, h);
    history_add_once(named, s.hash, h);
    for (const auto* from : {&f, &s})
        for (const auto& x : from->history)
            if (!history_mark(x)) history_add_once(named, x, h);
    Clock clock = clock_of(f);
    clock_join(clock, clock_of(s));
    std::vector<std::string> marks{merge_mark(h)};
    std::vector<std::pair<std::string, Dot>> dots(clock.begin(), clock.end());
    // Highest counts come first, so the cap below drops the lowest.
    std::sort(dots.begin(), dots.end(), [](const auto& a, const auto& b) { return a.second.ver > b.second.ver; });
    for (const auto& [d, dot] : dots) {
        // The list already holds the merge mark, hence `>`: a cap of 4 would let in four clock
        // marks beside it.
        if (marks.size() > kClockMarksMax) break;
        if (auto m = clock_mark_of(d, dot)) marks.push_back(std::move(*m));
    }
    // Both parents lead, then the marks, then older hashes. Only that last part is cut at
    // kHistoryMax, so a long history never pushes out the parents or the clock.
    const std::size_t lead = std::min<std::size_t>(2, named.size());
    me.history.assign(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(lead));
    me.history.insert(me.history.end(), marks.begin(), marks.end());
    for (std::size_t i = lead; i < named.size() && me.history.size() < kHistoryMax; ++i) me.history.push_back(named[i]);
    me.deleted = false;
    me.at = std::max(f.at, s.at);
    me.device = f.device;
    return me;
}

// The second version, gone on differently after `p` shared messages, as a chat of its own.
std::pair<Entry, json> fork_branch(const Entry& f, const Entry& s, const json& sb, std::size_t p) {
    const auto bid = branch_id(s.id, s.hash);
    // Setting a key on an array or a string would throw, so a body that is no object starts as an
    // empty one.
    json branch = sb.is_object() ? sb : json::object();
    branch["id"] = bid;
    if (s.kind == "vode") {
        const json* title = member_of(sb, "title");
        const std::string base_title = title && title->is_string() && !title->get_ref<const std::string&>().empty()
                                           ? title->get<std::string>()
                                           : std::string("New chat");
        branch["title"] = base_title + " (synced branch)";
        // `at` is the number of shared messages, which is also the index of the first one that
        // differs.
        branch["branchOf"] = json{{"vode", s.id}, {"at", p}};
    }
    Entry be;
    be.kind = s.kind;
    be.id = bid;
    be.ver = 1;
    // Hashed only now, since the new id, title and branchOf are part of the body.
    be.hash = sync_item_body_key(s.kind, branch);
    be.parent = s.hash;
    be.history = {s.hash, f.hash};
    be.deleted = false;
    be.at = s.at;
    be.device = s.device;
    return {std::move(be), std::move(branch)};
}

}  // namespace

bool content_equal(const json* a, const json* b) {
    static const json null_value;
    // A missing value equals an explicit null, so a field absent on one side and null on the other
    // is no difference.
    return content_hash(a ? *a : null_value) == content_hash(b ? *b : null_value);
}

std::string conflict_id(std::string_view kind, std::string_view id, std::string_view winner_hash,
                        std::string_view loser_hash) {
    std::string text;
    text.reserve(kind.size() + id.size() + winner_hash.size() + loser_hash.size() + 3);
    // The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would give one
    // id. Winner and loser swapped give another id.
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

// The result refers into `body`, which must outlive it.
const json& chat_messages(const json& body) {
    static const json empty = json::array();
    if (body.is_object()) {
        auto it = body.find("messages");
        if (it != body.end() && it->is_array()) return *it;
    }
    return empty;
}

ChatJoin chat_join(const Version& first, const Version& second, const BaseLookup& base) {
    const Entry& f = first.entry;
    const Entry& s = second.entry;
    const json& mf = chat_messages(first.body);
    const json& ms = chat_messages(second.body);
    const std::size_t n = std::min(mf.size(), ms.size());
    ChatJoin out;
    std::size_t p = 0;
    while (p < n && content_equal(&mf[p], &ms[p])) ++p;
    out.shared = p;
    // [a, b, c] and [a, x] share one message of two and fork; [a, b, c] and [a, b] share both, so
    // the shorter is a beginning of the longer and they join.
    if (p < n) {
        out.branch = fork_branch(f, s, second.body, p);
        return out;
    }

    const json& messages = ms.size() > mf.size() ? ms : mf;
    std::optional<json> c;
    if (const auto hash = merge_base_hash(f, s); hash && base) {
        c = base(*hash);
        // Named only when its body was really found; without one, each differing field below
        // counts as a conflict.
        if (c) out.base = *hash;
    }
    const json a = without_messages(first.body);
    const json b = without_messages(second.body);
    std::vector<std::string> keys;
    for (const json* side : {&a, &b})
        if (side->is_object())
            for (auto it = side->begin(); it != side->end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    json merged = json::object();
    for (const auto& k : keys) {
        const json* av = member_of(a, k);
        const json* bv = member_of(b, k);
        const json* cv = c ? member_of(*c, k) : nullptr;
        const json* take = av;
        // With base title "A", first "A" and second "B", "B" is taken; with first "C" and second
        // "B", both changed it, so "C" stays and the conflict is flagged.
        if (content_equal(av, bv)) {
            take = av;
        } else if (!c) {
            out.field_conflict = true;
        } else if (content_equal(bv, cv)) {
            take = av;
        } else if (content_equal(av, cv)) {
            take = bv;
        } else {
            out.field_conflict = true;
        }
        // A null `take` means the chosen side lacks the field, so a removal made on one side
        // carries over.
        if (take) merged[k] = *take;
    }
    merged["messages"] = messages;
    const auto h = sync_item_body_key(f.kind, merged);
    // A join that equals one side keeps that side's row, so no new version is made where nothing
    // new came out.
    if (h == f.hash) {
        out.row = f;
        out.body = first.body;
    } else if (h == s.hash) {
        out.row = s;
        out.body = second.body;
    } else {
        out.row = merged_row(f, s, h);
        out.body = std::move(merged);
    }
    return out;
}

}  // namespace ovik::sync
