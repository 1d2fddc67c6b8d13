#include "sync/round/still_coming.hpp"

#include <algorithm>

#include "sync/group/group_store.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_store.hpp"

namespace ovik::sync {

namespace {

Copying copying_of(const std::string& device, const LivePending::Record& record, const std::vector<Member>& roster) {
    Copying c;
    c.device = device;
    for (const auto& m : roster)
        if (m.device == device) {
            c.name = m.name;
            break;
        }
    for (const auto& [kind, total] : record.totals) {
        std::uint64_t remaining = 0;
        for (const auto& item : record.wanted)
            if (item.first == kind) ++remaining;
        const std::uint64_t done = total > remaining ? total - remaining : 0;
        c.kinds.emplace_back(kind, total, done);
        c.total += total;
        c.done += done;
    }
    return c;
}

// Whether the rounds have still to take something in from this stored note: no transport read it
// in full, and it announces changes it does not list, or lists one this vault lacks. The note
// reader passes over every other note.
bool note_still_offers(db::Db& db, const Seen& seen) {
    const std::string& device = seen.note.device;
    if (seen.seq <= note_handled_seq(db, device)) return false;
    return seen.note.more > 0 || note_lists_lacking(db, device, seen.note);
}

}  // namespace

Progress still_coming(const vault::Vault& vault, db::Db& db, const std::string& me, std::int64_t now,
                      const LivePending* live, PicturesComing pictures) {
    Progress out;
    const auto roster = roster_load(vault, db);
    if (live)
        for (const auto& [device, record] : live->snapshot()) out.copying.push_back(copying_of(device, record, roster));
    const auto notes = sync_note_load(vault, db, me);
    if (out.copying.empty() && pictures) {
        const auto recent = std::find_if(notes.begin(), notes.end(), [&](const Seen& s) { return now - s.note.at < kRecentPeerMs; });
        if (recent != notes.end()) {
            Copying c;
            c.device = recent->note.device;
            for (const auto& m : roster)
                if (m.device == c.device) {
                    c.name = m.name;
                    break;
                }
            c.total = pictures->first;
            c.done = pictures->second;
            c.kinds.emplace_back("picture", c.total, c.done);
            out.copying.push_back(std::move(c));
        }
    }
    for (const auto& m : roster) {
        if (m.removed || m.replaced_by || m.device == me) continue;
        const bool copied = sync_state_fetch(db, "copied:" + m.device).has_value();
        const bool copying = std::any_of(out.copying.begin(), out.copying.end(), [&](const Copying& c) { return c.device == m.device; });
        if (copied || copying) continue;
        // Only the live link writes "copied:"; on the notes road the rounds' own marks say it: a
        // device whose note they took in has nothing more coming.
        const bool offering = std::any_of(notes.begin(), notes.end(), [&](const Seen& s) {
            return s.note.device == m.device && now - s.note.at < kRecentPeerMs && note_still_offers(db, s);
        });
        if (offering) out.waiting.emplace_back(m.device, m.name);
    }
    return out;
}

nlohmann::ordered_json progress_json(const Progress& progress) {
    using Json = nlohmann::ordered_json;
    Json copying = Json::array();
    for (const auto& c : progress.copying) {
        Json kinds = Json::array();
        for (const auto& [kind, total, done] : c.kinds) kinds.push_back(Json::array({kind, total, done}));
        copying.push_back({{"device", c.device}, {"name", c.name}, {"total", c.total}, {"done", c.done}, {"kinds", kinds}});
    }
    Json waiting = Json::array();
    for (const auto& [device, name] : progress.waiting) waiting.push_back(Json::array({device, name}));
    return {{"copying", copying}, {"waiting", waiting}};
}

}  // namespace ovik::sync
