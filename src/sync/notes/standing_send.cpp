#include "sync/notes/standing_send.hpp"

#include <set>

#include "sync/ledger/clock.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/standing_store.hpp"

namespace ovik::sync {

StandingSend standing_to_send(db::Db& db, const Entry& row) {
    StandingSend out;
    out.standing = standing_beside_read(db, row.kind, row.id);
    if (!chat_like_kind(row.kind)) return out;
    // Every version a join of these may read as its base, that this device holds: whoever takes
    // them can then join them as this device does.
    std::set<std::string> own, named;
    const auto name = [&](const Entry& e) {
        own.insert(e.hash);
        if (e.parent) named.insert(*e.parent);
        for (const auto& h : e.history)
            if (!history_mark(h)) named.insert(h);
    };
    name(row);
    for (const auto& v : out.standing) name(v.entry);
    for (const auto& hash : named)
        if (!own.contains(hash))
            if (auto head = merge_base_read(db, row.kind, row.id, hash)) out.bases.push_back({hash, std::move(*head)});
    return out;
}

}  // namespace ovik::sync
