#include "sync/notes/notes_status.hpp"

#include <algorithm>

#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_store.hpp"

namespace ovik::sync {

std::vector<PeerView> banner(const vault::Vault& vault, db::Db& db, const std::string& me, std::int64_t now) {
    std::vector<PeerView> out;
    const auto beside = standing_beside_entries(db);
    static const std::vector<Entry> none;
    for (const auto& seen : sync_note_load(vault, db, me)) {
        const Note& n = seen.note;
        PeerView view{n.device, n.name, n.at, now - n.at > kOfflineMs, {}, {}, n.more};
        for (std::size_t i = 0; i < n.pending.size(); ++i) {
            const auto& p = n.pending[i];
            if (p.kind == "art" || p.kind == "device" || p.kind == "resolution" || p.kind == "folder_item") continue;
            const auto row = sync_items_read(db, p.kind, p.id);
            if (!row) {
                ++view.fresh[p.kind];
                continue;
            }
            // Held as the note reader holds it, or under a higher number (or that one, as that
            // device wrote it): nothing of it is still to come that the person would see.
            const auto b = beside.find({p.kind, p.id});
            if (listed_version_held(row->entry, b == beside.end() ? none : b->second, n.device, n, i)) continue;
            if (row->entry.ver > p.ver || (row->entry.ver == p.ver && row->entry.device == n.device)) continue;
            if (row->entry.deleted)
                ++view.fresh[p.kind];
            else
                view.changed.emplace_back(p.kind, p.id);
        }
        if (!view.changed.empty() || !view.fresh.empty()) out.push_back(std::move(view));
    }
    std::stable_sort(out.begin(), out.end(), [](const PeerView& a, const PeerView& b) { return a.at > b.at; });
    return out;
}

}  // namespace ovik::sync
