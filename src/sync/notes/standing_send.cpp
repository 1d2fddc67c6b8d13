#include "sync/notes/standing_send.hpp"

#include "sync/apply/standing_show.hpp"
#include "sync/ledger/clock.hpp"
#include "sync/ledger/kinds.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/standing_store.hpp"

namespace ovik::sync {

StandingSend standing_to_send(db::Db& db, const std::string& here, const Entry& row, const nlohmann::json* body) {
    StandingSend out;
    out.standing = standing_beside_read(db, row.kind, row.id);
    if (out.standing.empty() || !chat_like_kind(row.kind) || !body) return out;
    std::vector<Version> standing = out.standing;
    if (!merge_row(row)) standing.push_back({row, *body});
    const BaseLookup base = [&db, &row](const std::string& hash) { return merge_base_read(db, row.kind, row.id, hash); };
    for (const auto& hash : standing_show(versions_standing(std::move(standing)), base, here).bases)
        if (auto head = base(hash)) out.bases.push_back({hash, std::move(*head)});
    return out;
}

}  // namespace ovik::sync
