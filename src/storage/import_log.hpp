#pragma once
// The import log: one entry per file an import handled, grouped into runs the page names. The
// back end stores what it is given and answers the page's paging and counting questions; it
// judges nothing. Failures: "db not initialized", the database's own text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ipc/record_decode.hpp"

namespace ovik::storage {

struct ImportLogEntry {
    std::string run_id;
    std::int64_t at = 0;  // milliseconds, given by the page
    std::optional<std::string> source;
    std::optional<std::string> name;
    std::optional<std::string> creator;
    std::string outcome;
    std::optional<std::string> card_id;
    std::optional<std::string> match_id;
    std::optional<std::string> detail;
};
void to_json(nlohmann::ordered_json& j, const ImportLogEntry& e);

struct ImportRun {
    std::string run_id;
    std::int64_t at = 0;                       // the run's first `at`
    std::optional<std::string> source;         // of its first-written entry
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> counts;  // outcome -> entries, in byte order
};
void to_json(nlohmann::ordered_json& j, const ImportRun& r);

// All or nothing, in one transaction.
void import_log_add(db::Db& db, std::vector<ImportLogEntry> entries);
// Newest first (start time, then run id descending); the page after a shown run passes its
// `at` and `run_id`. `limit` is SQLite's: 0 none, negative all.
std::vector<ImportRun> import_log_runs(db::Db& db, std::int64_t limit, std::optional<std::int64_t> before_at,
                                       std::optional<std::string> before_run);
// In the order written.
std::vector<ImportLogEntry> import_log_entries(db::Db& db, std::string run_id);
void import_log_clear(db::Db& db);

}  // namespace ovik::storage

namespace ovik::ipc {

template <>
struct Record<storage::ImportLogEntry> {
    using E = storage::ImportLogEntry;
    static constexpr std::string_view name = "ImportLogEntry";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("run_id", &E::run_id),     field::required("at", &E::at),
        field::optional("source", &E::source),     field::optional("name", &E::name),
        field::optional("creator", &E::creator),   field::required("outcome", &E::outcome),
        field::optional("card_id", &E::card_id),   field::optional("match_id", &E::match_id),
        field::optional("detail", &E::detail),
    };
};

// The array form holds exactly the nine fields: a short array is refused even where only
// optional fields are missing.
template <>
struct ArgDecoder<storage::ImportLogEntry, void> {
    static storage::ImportLogEntry decode(const Json& j) {
        if (j.is_array() && j.size() < 9) record_errors::too_short(j.size(), "ImportLogEntry", 9);
        return decode_record<storage::ImportLogEntry>(j);
    }
};

}  // namespace ovik::ipc
