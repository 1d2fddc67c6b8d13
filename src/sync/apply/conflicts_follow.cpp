#include "sync/apply/conflicts_follow.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "sync/ledger/clock.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/standing_store.hpp"
#include "sync/records/sync_clock.hpp"

namespace ovik::sync {
namespace {

struct HeldRow {
    std::string id, reason, winner_hash, loser_hash, loser_device;
    std::optional<std::string> body;
    bool open = true;  // else settled: by a person's choice or another device's settlement
};

bool holds_content(const std::vector<Entry>& standing, const std::string& hash) {
    return std::any_of(standing.begin(), standing.end(), [&](const Entry& e) { return e.hash == hash; });
}

// The stored version still stands (a conflict's id names contents, not who made them).
bool still_stands(const HeldRow& r, const std::vector<Entry>& standing) { return holds_content(standing, r.loser_hash); }

// Gone: its stored version to the trash when a version was made after it (a fork's lives in
// its branch, a deletion holds nothing). Nobody settled it, so nothing keeps it from being
// listed again should what stands give it again, and no settlement of it is told.
void drop_row(db::Connection& conn, std::string_view kind, std::string_view item, const HeldRow& r,
               const std::vector<Entry>& standing) {
    const bool keeps = r.body && *r.body != "null" && r.reason != "fork" && r.reason != "deleted";
    if (keeps && !still_stands(r, standing))
        conn.cached("INSERT INTO sync_trash (kind, id, at, why, device, body) VALUES (?1,?2,?3,?4,?5,?6)")
            ->bind_all(kind, item, sync_now_ms(), kWhyNotKept, r.loser_device, *r.body)
            .run();
    conn.cached("DELETE FROM sync_conflicts WHERE id=?1 AND resolved_at IS NULL")->bind_all(r.id).run();
}

std::vector<HeldRow> rows_over(db::Connection& conn, std::string_view kind, std::string_view item) {
    std::vector<HeldRow> out;
    auto st = conn.cached(
        "SELECT id, reason, winner_hash, loser_hash, loser_device, body, resolved_at IS NULL FROM sync_conflicts "
        "WHERE kind=?1 AND item=?2");
    st->bind_all(kind, item);
    while (st->step())
        out.push_back({st->get_text(0), st->get_text(1), st->get_text(2), st->get_text(3), st->get_text(4), st->get_text_opt(5),
                       st->get_int64(6) != 0});
    return out;
}

}  // namespace

std::vector<NewConflictRow> conflicts_follow(db::Connection& conn, std::string_view kind, std::string_view id,
                                             const std::vector<NewConflictRow>& given, const std::vector<Entry>& standing) {
    std::vector<NewConflictRow> fresh;
    const auto held = rows_over(conn, kind, id);
    for (const auto& r : held) {
        if (r.reason == "restore" || !r.open) continue;
        const auto still = std::find_if(given.begin(), given.end(), [&](const NewConflictRow& g) { return g.id == r.id; });
        if (still == given.end()) {
            drop_row(conn, kind, id, r, standing);
        } else if (still->loser_device != r.loser_device) {
            // One content made on two devices: the row names the one that stands now.
            conn.cached("UPDATE sync_conflicts SET loser_device=?2, mine=?3 WHERE id=?1 AND resolved_at IS NULL")
                ->bind_all(r.id, still->loser_device, still->mine)
                .run();
        }
    }
    for (const auto& g : given)
        if (std::none_of(held.begin(), held.end(), [&](const HeldRow& r) { return r.id == g.id; })) fresh.push_back(g);
    return fresh;
}

std::size_t conflicts_follow_saves(db::Db& db) {
    auto conn = db.lock();
    std::vector<std::pair<std::string, std::string>> items;
    {
        auto st = conn->cached(
            "SELECT DISTINCT kind, item FROM sync_conflicts WHERE resolved_at IS NULL AND reason != 'restore' AND kind != ''");
        while (st->step()) items.emplace_back(st->get_text(0), st->get_text(1));
    }
    std::size_t closed = 0;
    for (const auto& [kind, item] : items) {
        std::vector<Entry> standing = entries_of(standing_beside_read(*conn, kind, item));
        // A version made here after every one it met stands alone, and gives no conflict.
        const bool alone = standing.empty();
        auto row = conn->cached(std::string(kLedgerSelect) + " WHERE kind=?1 AND id=?2");
        row->bind_all(kind, item);
        std::optional<std::string> row_hash;
        if (row->step()) {
            Entry e = ledger_row_read(*row).entry;
            row_hash = e.hash;
            if (!merge_row(e)) standing.push_back(std::move(e));
        }
        row->reset();
        for (const auto& r : rows_over(*conn, kind, item)) {
            // Given while both its versions stand (a merged chat's row holds what it kept).
            const bool given = !alone && still_stands(r, standing) &&
                               (holds_content(standing, r.winner_hash) || (row_hash && *row_hash == r.winner_hash));
            if (!r.open || r.reason == "restore" || given) continue;
            drop_row(*conn, kind, item, r, standing);
            ++closed;
        }
    }
    return closed;
}

}  // namespace ovik::sync
