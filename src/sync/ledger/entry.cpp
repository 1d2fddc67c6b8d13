#include "sync/ledger/entry.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace ovik::sync {

namespace {

constexpr std::size_t kMarkLength = 64;
constexpr std::size_t kMarkSubject = 15;  // characters of the content hash a mark is about
constexpr char kAsideTag = 's';
constexpr char kRewriteTag = 'w';

std::string digest_hex(std::string_view label, std::string_view a, std::string_view b) {
    std::string input(label);
    input.push_back('\0');
    input.append(a);
    input.push_back('\0');
    input.append(b);
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
}

// The first characters of a content hash, as a mark carries them (padded when shorter).
std::string mark_subject(std::string_view hash) {
    std::string out(hash.substr(0, kMarkSubject));
    out.append(kMarkSubject - out.size(), '-');
    return out;
}

// A mark: its kind, the first characters of the content it is about, those of a second hash
// (a set-aside mark's kept version, a written-again mark's version written on) and a digest.
std::string mark_of(char tag, std::string_view subject, std::string_view second, std::string_view digest) {
    std::string out(1, tag);
    out += mark_subject(subject);
    out += mark_subject(second);
    out.append(digest.substr(0, kMarkLength - out.size()));
    return out;
}

// A mark of `tag` about content `hash` (by its first characters).
bool mark_about(std::string_view h, char tag, std::string_view hash) {
    return h.size() == kMarkLength && h[0] == tag && h.substr(1, kMarkSubject) == mark_subject(hash);
}

// The set-aside mark `h` names `kept` (by its first characters) as the version kept.
bool mark_keeps(std::string_view h, std::string_view kept) {
    return h.size() == kMarkLength && h[0] == kAsideTag && h.substr(1 + kMarkSubject, kMarkSubject) == mark_subject(kept);
}

// The form the set-aside mark had before it had a kind: the hash of the pair alone. Entries
// recorded then still carry it.
std::string aside_mark_first_form(std::string_view kept, std::string_view aside) {
    return digest_hex("qel-sync/v1/aside", kept, aside);
}

bool holds(const std::vector<std::string>& list, std::string_view h) {
    return std::find(list.begin(), list.end(), h) != list.end();
}

}  // namespace

bool entry_equal(const Entry& a, const Entry& b) { return a == b; }

bool history_mark(std::string_view h) {
    return h.size() == kMarkLength && (h[0] == kAsideTag || h[0] == kRewriteTag);
}

std::string aside_mark(std::string_view kept, std::string_view aside) {
    return mark_of(kAsideTag, aside, kept, digest_hex("qel-sync/v2/aside", kept, aside));
}

std::string rewrite_mark(std::string_view hash, std::string_view parent) {
    return mark_of(kRewriteTag, hash, parent, digest_hex("qel-sync/v2/rewrite", hash, parent));
}

void history_trim(std::vector<std::string>& history) {
    if (history.size() <= kHistoryMax) return;
    // The marks kept, newest first; then the content hashes they name as kept, which the mark
    // needs to be read; then the newest other content hashes.
    std::vector<char> keep(history.size(), 0);
    std::size_t room = kHistoryMax, marks = 0;
    for (std::size_t i = 0; i < history.size() && marks < kHistoryMarksMax; ++i)
        if (history_mark(history[i])) keep[i] = 1, ++marks, --room;
    for (std::size_t i = 0; i < history.size() && room > 0; ++i) {
        if (keep[i] || history_mark(history[i])) continue;
        const bool named = std::any_of(history.begin(), history.end(), [&](const std::string& m) {
            const auto at = static_cast<std::size_t>(&m - history.data());
            return keep[at] && mark_keeps(m, history[i]);
        });
        if (named) keep[i] = 1, --room;
    }
    for (std::size_t i = 0; i < history.size() && room > 0; ++i)
        if (!keep[i] && !history_mark(history[i])) keep[i] = 1, --room;
    std::vector<std::string> out;
    out.reserve(kHistoryMax);
    for (std::size_t i = 0; i < history.size(); ++i)
        if (keep[i]) out.push_back(std::move(history[i]));
    history = std::move(out);
}

void history_add(std::vector<std::string>& history, const std::string& h, std::string_view own) {
    if (h == own || holds(history, h)) return;
    history.push_back(h);
}

bool entry_knows(const Entry& e, std::string_view hash) { return e.hash == hash || holds(e.history, hash); }

bool version_known(const Entry& later, std::string_view hash, const Entry& marks_of) {
    if (later.parent != hash && !holds(later.history, hash)) return false;
    for (const auto& m : marks_of.history)
        if (mark_about(m, kRewriteTag, hash) && !holds(later.history, m)) return false;
    return true;
}

bool entry_descends(const Entry& later, const Entry& earlier) { return version_known(later, earlier.hash, earlier); }

Relation entry_relation(const Entry& ours, const Entry& theirs) {
    if (ours.hash == theirs.hash) return Relation::Same;
    const bool theirs_descends = entry_descends(theirs, ours);
    const bool ours_descends = entry_descends(ours, theirs);
    if (!theirs_descends) return ours_descends ? Relation::OursAhead : Relation::Diverged;
    if (!ours_descends) return Relation::TheirsAhead;
    // Each names the other: a deterministic tie-break both devices reach alike.
    if (theirs.ver != ours.ver) return theirs.ver > ours.ver ? Relation::TheirsAhead : Relation::OursAhead;
    if (theirs.device != ours.device) return theirs.device > ours.device ? Relation::TheirsAhead : Relation::OursAhead;
    return theirs.hash > ours.hash ? Relation::TheirsAhead : Relation::OursAhead;
}

std::optional<std::string> set_aside_against(const Entry& e, const Entry& v) {
    if (e.history.empty()) return std::nullopt;
    const bool marked = std::any_of(e.history.begin(), e.history.end(),
                                    [&](const std::string& h) { return mark_about(h, kAsideTag, v.hash); });
    const auto kept_by = [&](std::string_view kept) {
        if (marked && holds(e.history, aside_mark(kept, v.hash))) return true;
        return holds(e.history, aside_mark_first_form(kept, v.hash));
    };
    std::optional<std::string> kept;
    if (kept_by(e.hash)) {
        kept = e.hash;
    } else {
        for (const auto& h : e.history)
            if (!history_mark(h) && kept_by(h)) {
                kept = h;
                break;
            }
    }
    // A version made from the kept one came after the merge: it was not what the merge set aside.
    if (kept && version_known(v, *kept, e)) return std::nullopt;
    return kept;
}

bool entry_covers(const Entry& e, const Entry& v) {
    return e.hash == v.hash || entry_descends(e, v) || set_aside_against(e, v).has_value();
}

bool marks_carry(Entry& to, const Entry& from) {
    bool added = false;
    for (const auto& h : from.history) {
        if (!history_mark(h) || h[0] != kAsideTag || holds(to.history, h)) continue;
        to.history.push_back(h);
        added = true;
        // The version it names as kept goes with it, so the mark can be read.
        for (const auto& k : from.history)
            if (!history_mark(k) && mark_keeps(h, k) && k != to.hash && !holds(to.history, k)) to.history.push_back(k);
        if (mark_keeps(h, from.hash) && from.hash != to.hash && !holds(to.history, from.hash)) to.history.push_back(from.hash);
    }
    if (added) history_trim(to.history);
    return added;
}

Entry entry_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                  std::optional<std::string> event) {
    Entry e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.ver = 1;
    e.hash = std::move(hash);
    e.at = at;
    e.device = std::move(device);
    e.event = std::move(event);
    return e;
}

Entry entry_next(const Entry& prev, std::string hash, bool deleted, std::int64_t at, std::string device,
                 std::optional<std::string> event) {
    Entry e;
    e.kind = prev.kind;
    e.id = prev.id;
    e.ver = prev.ver + 1;
    e.parent = prev.hash;
    e.history.push_back(prev.hash);
    // The same content again: a new version on prev, told apart from the one prev knows.
    const bool again = holds(prev.history, hash) ||
                       std::any_of(prev.history.begin(), prev.history.end(),
                                   [&](const std::string& h) { return mark_about(h, kAsideTag, hash); });
    if (again) e.history.push_back(rewrite_mark(hash, prev.hash));
    for (const auto& h : prev.history)
        if (h != hash && h != prev.hash) history_add(e.history, h, hash);
    history_trim(e.history);
    e.hash = std::move(hash);
    e.deleted = deleted;
    e.at = at;
    e.device = std::move(device);
    e.event = std::move(event);
    return e;
}

std::string tombstone_hash(std::string_view hash) {
    std::string input = "qel-sync/v1/deleted";
    input.push_back('\0');
    input.append(hash);
    return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
}

Entry entry_tombstone(const Entry& live, std::string device, std::int64_t at) {
    return entry_next(live, tombstone_hash(live.hash), true, at, std::move(device), std::nullopt);
}

nlohmann::json without_messages(const nlohmann::json& value) {
    if (!value.is_object()) return value;
    nlohmann::json copy = nlohmann::json::object();
    for (const auto& [name, member] : value.items())
        if (name != "messages") copy[name] = member;
    return copy;
}

nlohmann::ordered_json entry_to_json(const Entry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = e.kind;
    j["id"] = e.id;
    j["ver"] = e.ver;
    j["hash"] = e.hash;
    j["parent"] = e.parent ? nlohmann::ordered_json(*e.parent) : nlohmann::ordered_json(nullptr);
    j["history"] = e.history;
    j["deleted"] = e.deleted;
    j["at"] = e.at;
    j["device"] = e.device;
    j["event"] = e.event ? nlohmann::ordered_json(*e.event) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace ovik::sync
