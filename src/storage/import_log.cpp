/*
 * Stores import entries in one table and reads them back, either as runs or entry by entry. Runs
 * have no table of their own: import_log_runs derives them by grouping entries on run_id, then
 * fills in the outcome counts with a second query per run. The two to_json functions shape the
 * answers, with absent texts written as null.
 */
#include "storage/import_log.hpp"

#include "core/json_optional.hpp"
#include "db/connection.hpp"

namespace ovik::storage {

// ordered_json keeps members in the order they are assigned, so moving a line here changes the
// written JSON.
void to_json(nlohmann::ordered_json& j, const ImportLogEntry& e) {
    j = nlohmann::ordered_json::object();
    j["run_id"] = e.run_id;
    j["at"] = e.at;
    j["source"] = core::text_or_null(e.source);
    j["name"] = core::text_or_null(e.name);
    j["creator"] = core::text_or_null(e.creator);
    j["outcome"] = e.outcome;
    j["card_id"] = core::text_or_null(e.card_id);
    j["match_id"] = core::text_or_null(e.match_id);
    j["detail"] = core::text_or_null(e.detail);
}

void to_json(nlohmann::ordered_json& j, const ImportRun& r) {
    j = nlohmann::ordered_json::object();
    j["run_id"] = r.run_id;
    j["at"] = r.at;
    j["source"] = core::text_or_null(r.source);
    j["total"] = r.total;
    auto counts = nlohmann::ordered_json::object();
    for (const auto& [outcome, n] : r.counts) counts[outcome] = n;
    j["counts"] = std::move(counts);
}

void import_log_add(db::Db& db, std::vector<ImportLogEntry> entries) {
    auto conn = db.lock();
    // An insert that throws leaves the function before commit, so no part of the batch is kept.
    db::Transaction tx(*conn);
    auto stmt = conn->cached(
        "INSERT INTO import_log (run_id, at, source, name, creator, outcome, card_id, match_id, detail) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const auto& e : entries) {
        // The one cached statement serves all entries; the reset readies it for the next binding.
        stmt->bind_all(e.run_id, e.at, e.source, e.name, e.creator, e.outcome, e.card_id, e.match_id, e.detail).run();
        stmt->reset();
    }
    tx.commit();
}

std::vector<ImportRun> import_log_runs(db::Db& db, std::int64_t limit, std::optional<std::int64_t> before_at,
                                       std::optional<std::string> before_run) {
    auto conn = db.lock();
    std::vector<ImportRun> runs;
    {
        // Times can tie, so the cursor is the pair of start time and run id. After a run shown
        // with at 500 and id "b", the next page holds runs that began before 500, and those at 500
        // with an id below "b". A null ?1 gives the first page.
        auto stmt = conn->cached(
            "SELECT run_id, MIN(at) AS first_at, COUNT(*), (SELECT source FROM import_log s WHERE s.run_id = l.run_id "
            "ORDER BY s.id LIMIT 1) FROM import_log l GROUP BY run_id HAVING ?1 IS NULL OR first_at < ?1 OR (first_at "
            "= ?1 AND ?3 IS NOT NULL AND run_id < ?3) ORDER BY first_at DESC, run_id DESC LIMIT ?2");
        stmt->bind_all(before_at, limit, before_run);
        while (stmt->step()) {
            // The columns are not in the struct's order: the count is column 2 but fills total,
            // after source from column 3.
            runs.push_back({stmt->get_text(0), stmt->get_int64(1), stmt->get_text_opt(3), stmt->get_int64(2), {}});
        }
    }
    for (auto& run : runs) {
        auto stmt = conn->cached("SELECT outcome, COUNT(*) FROM import_log WHERE run_id = ?1 GROUP BY outcome");
        stmt->bind_all(run.run_id);
        while (stmt->step()) run.counts[stmt->get_text(0)] = stmt->get_int64(1);
    }
    return runs;
}

std::vector<ImportLogEntry> import_log_entries(db::Db& db, std::string run_id) {
    auto conn = db.lock();
    auto stmt = conn->cached(
        "SELECT run_id, at, source, name, creator, outcome, card_id, match_id, detail FROM import_log WHERE run_id = ?1 "
        "ORDER BY id");
    // An unknown run id is no error and gives an empty list.
    stmt->bind_all(run_id);
    std::vector<ImportLogEntry> out;
    while (stmt->step()) {
        out.push_back({stmt->get_text(0), stmt->get_int64(1), stmt->get_text_opt(2), stmt->get_text_opt(3),
                       stmt->get_text_opt(4), stmt->get_text(5), stmt->get_text_opt(6), stmt->get_text_opt(7),
                       stmt->get_text_opt(8)});
    }
    return out;
}

void import_log_clear(db::Db& db) {
    auto conn = db.lock();
    conn->exec("DELETE FROM import_log");
}

}  // namespace ovik::storage
