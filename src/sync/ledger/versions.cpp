#include "sync/ledger/versions.hpp"

#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/entry.hpp"

namespace ovik::sync {
namespace {

bool names_content(const Entry& later, const std::string& hash) {
    if (later.parent == hash) return true;
    return std::find(later.history.begin(), later.history.end(), hash) != later.history.end();
}

// Seen as each kind of version tells it, before two that each claim the other are ordered.
bool seen_as_told(const Entry& later, const Entry& earlier) {
    const bool later_ours = own_dot(later);
    if (own_dot(earlier)) {
        // A plain copy of one of ours (a row another device wrote again) does not replace it.
        if (!later_ours && later.hash == earlier.hash) return false;
        const Clock clock = clock_of(later);
        if (const auto it = clock.find(earlier.device); it != clock.end() && it->second.ver >= earlier.ver) return true;
        // A plain history names what it was made from by content alone.
        return !later_ours && names_content(later, earlier.hash);
    }
    // A version of ours holds whatever plain row of its own content it met.
    if (later.hash == earlier.hash) return later_ours;
    return names_content(later, earlier.hash);
}

// Of two versions that each tell they were made after the other, one is ahead by number, then
// device, then hash: the same answer on every device.
bool ahead_of(const Entry& a, const Entry& b) {
    if (a.ver != b.ver) return a.ver > b.ver;
    if (a.device != b.device) return a.device > b.device;
    return a.hash > b.hash;
}

void add_once(std::vector<std::string>& list, const std::string& h, const std::string& own) {
    if (h == own || std::find(list.begin(), list.end(), h) != list.end()) return;
    list.push_back(h);
}

// Of two rows of one version, the one every device keeps alike.
bool row_first(const Entry& a, const Entry& b) {
    if (a.history.size() != b.history.size()) return a.history.size() > b.history.size();
    if (a.history != b.history) return a.history < b.history;
    if (a.at != b.at) return a.at > b.at;
    if (a.device != b.device) return a.device < b.device;
    return a.event < b.event;
}

}  // namespace

std::string version_id(const Entry& e) {
    if (own_dot(e)) return "d" + e.device + ":" + std::to_string(e.ver) + ":" + e.hash;
    return "h" + e.hash;
}

bool version_seen(const Entry& later, const Entry& earlier) {
    if (version_id(later) == version_id(earlier)) return false;
    if (!seen_as_told(later, earlier)) return false;
    return !seen_as_told(earlier, later) || ahead_of(later, earlier);
}

namespace {

// Sorts after every device's id.
constexpr std::string_view kNoDevice = "\x7f";

Clock order_clock(const Entry& e) {
    if (own_dot(e)) return clock_of(e);
    // Which device parted a branch off first depends on which of several versions of one chat
    // content it joined, so that row's device cannot order it alike everywhere: its content does.
    if (forked_first(e)) return Clock{{std::string(kNoDevice), Dot{e.ver, hash15(e.hash)}}};
    return Clock{{e.device, Dot{e.ver, hash15(e.hash)}}};
}

}  // namespace

bool version_before(const Entry& a, const Entry& b) {
    // Device by device, the one that holds the newer version of the lowest device where they
    // part goes first: of two versions made apart from one, that of the lower device, and so
    // then every version made after it.
    const Clock ca = order_clock(a), cb = order_clock(b);
    auto ia = ca.begin(), ib = cb.begin();
    static const Dot none;
    while (ia != ca.end() || ib != cb.end()) {
        const bool take_a = ib == cb.end() || (ia != ca.end() && ia->first <= ib->first);
        const bool take_b = ia == ca.end() || (ib != cb.end() && ib->first <= ia->first);
        const Dot& da = take_a ? ia->second : none;
        const Dot& db = take_b ? ib->second : none;
        if (da.ver != db.ver) return da.ver > db.ver;
        if (da.hash15 != db.hash15) return da.hash15 < db.hash15;
        if (take_a) ++ia;
        if (take_b) ++ib;
    }
    if (!forked_first(a) && !forked_first(b) && a.device != b.device) return a.device < b.device;
    return a.hash < b.hash;
}

std::vector<Version> versions_standing(std::vector<Version> versions) {
    std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
        const auto ia = version_id(a.entry), ib = version_id(b.entry);
        if (ia != ib) return ia < ib;
        return row_first(a.entry, b.entry);
    });
    versions.erase(std::unique(versions.begin(), versions.end(),
                               [](const Version& a, const Version& b) { return version_id(a.entry) == version_id(b.entry); }),
                   versions.end());
    std::vector<char> stands(versions.size(), 1);
    for (std::size_t i = 0; i < versions.size(); ++i)
        for (std::size_t j = 0; j < versions.size() && stands[i]; ++j)
            if (j != i && version_seen(versions[j].entry, versions[i].entry)) stands[i] = 0;
    std::vector<Version> out;
    for (std::size_t i = 0; i < versions.size(); ++i)
        if (stands[i]) out.push_back(std::move(versions[i]));
    std::sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return version_before(a.entry, b.entry); });
    return out;
}

std::vector<Version> standing_absorb(std::vector<Version> here, const std::vector<Version>& arriving) {
    here.insert(here.end(), arriving.begin(), arriving.end());
    return versions_standing(std::move(here));
}

bool version_unchanged_beside(const Entry& u, const Entry& v) {
    if (!own_dot(u) || !own_dot(v)) return false;
    const Clock cu = clock_of(u), cv = clock_of(v);
    // The newest version both were made after: of each device both name, the older of the two
    // they saw; of those, the one of the highest number (two of one number are parted versions,
    // and then no one common version can be told).
    std::int64_t best = 0;
    std::string best_hash;
    bool tied = false;
    for (const auto& [device, du] : cu) {
        const auto it = cv.find(device);
        if (it == cv.end()) continue;
        const Dot& met = du.ver <= it->second.ver ? du : it->second;
        if (met.ver > best) {
            best = met.ver;
            best_hash = met.hash15;
            tied = false;
        } else if (met.ver == best && met.hash15 != best_hash) {
            tied = true;
        }
    }
    if (best == 0 || tied) return false;
    return hash15(u.hash) == best_hash && hash15(v.hash) != best_hash;
}

std::string standing_key(const std::vector<Entry>& standing) {
    std::set<std::string> ids;
    for (const auto& e : standing) ids.insert(version_id(e));
    std::string text = "qel-sync/v3/standing";
    for (const auto& id : ids) {
        text.push_back('\0');
        text += id;
    }
    return "s" + core::bytes_sha256_hex(core::as_bytes(text)).substr(0, kClockMarkLength - 1);
}

std::string row_key(const Entry& row, const std::vector<Entry>& beside) {
    std::vector<Entry> standing = beside;
    if (!merge_row(row)) standing.push_back(row);
    return standing_key(standing);
}

std::string held_mark(const Entry& row, const std::vector<Entry>& beside) {
    if (beside.empty() && !merge_row(row) && own_dot(row))
        if (auto mark = clock_mark(row.device, row.ver, row.hash)) return *mark;
    return row_key(row, beside);
}

bool holds_marked(const std::vector<Entry>& standing, const std::string& mark) {
    if (const auto dot = clock_mark_read(mark)) {
        const auto& [device, seen] = *dot;
        return std::any_of(standing.begin(), standing.end(), [&](const Entry& e) {
            if (e.device == device && e.ver == seen.ver && hash15(e.hash) == seen.hash15 && own_dot(e)) return true;
            if (!own_dot(e)) return false;
            const Clock clock = clock_of(e);
            const auto it = clock.find(device);
            return it != clock.end() && (it->second.ver > seen.ver || (it->second.ver == seen.ver && it->second.hash15 == seen.hash15));
        });
    }
    return standing_key(standing) == mark;
}

Entry version_next(const Entry& row, const std::vector<Entry>& beside, std::string hash, bool deleted, std::int64_t at,
                   std::string device, std::optional<std::string> event) {
    Entry e;
    e.kind = row.kind;
    e.id = row.id;
    e.ver = row.ver;
    for (const auto& b : beside) e.ver = std::max(e.ver, b.ver);
    ++e.ver;
    e.parent = row.hash;
    e.deleted = deleted;
    e.at = at;
    e.event = std::move(event);

    // The content hashes it names: the versions it was made from first, then what they name.
    std::vector<std::string> named;
    add_once(named, row.hash, hash);
    for (const auto& b : beside) add_once(named, b.hash, hash);
    const std::size_t made_from = named.size();
    for (const Entry* from : [&] {
             std::vector<const Entry*> all{&row};
             for (const auto& b : beside) all.push_back(&b);
             return all;
         }())
        for (const auto& h : from->history)
            if (!history_mark(h)) add_once(named, h, hash);

    Clock clock = clock_of(row);
    for (const auto& b : beside) clock_join(clock, clock_of(b));
    std::vector<std::string> marks;
    if (auto mine = clock_mark(device, e.ver, hash)) marks.push_back(std::move(*mine));
    clock.erase(device);
    std::vector<std::pair<std::string, Dot>> others(clock.begin(), clock.end());
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.second.ver > b.second.ver; });
    for (const auto& [d, dot] : others) {
        if (marks.size() >= kClockMarksMax) break;
        if (auto m = clock_mark_of(d, dot)) marks.push_back(std::move(*m));
    }
    const std::size_t room = kHistoryMax - marks.size();
    const std::size_t first = std::min(made_from, room);
    e.history.assign(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(first));
    e.history.insert(e.history.end(), marks.begin(), marks.end());
    for (std::size_t i = first; i < named.size() && e.history.size() < kHistoryMax; ++i) e.history.push_back(named[i]);
    e.hash = std::move(hash);
    e.device = std::move(device);
    return e;
}

Entry version_first(std::string kind, std::string id, std::string hash, std::int64_t at, std::string device,
                    std::optional<std::string> event) {
    Entry e = entry_first(std::move(kind), std::move(id), std::move(hash), at, std::move(device), std::move(event));
    if (auto mine = clock_mark(e.device, 1, e.hash)) e.history.push_back(std::move(*mine));
    return e;
}

Entry version_tombstone(const Entry& row, const std::vector<Entry>& beside, std::string device, std::int64_t at) {
    return version_next(row, beside, tombstone_hash(row.hash), true, at, std::move(device), std::nullopt);
}

}  // namespace ovik::sync
