#pragma once
// The registry client's stored state (table ext_registry_state): the accepted revocation
// list, its freshness, the fetch schedule, the keep-running choices; the release gate and the
// run guard of registry extensions; the status the page shows. All times are whole seconds.
// Operations on a Connection run under the caller's Db lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/registry/revocations.hpp"

namespace ovik::db {
class Connection;
class Db;
}  // namespace ovik::db

namespace ovik::extensions {

inline constexpr std::int64_t kClockAllowance = 3600;
inline constexpr std::int64_t kFreshSpan = 2592000;

enum class Freshness { Never, Clock, Fresh, Expired };
const char* freshness_name(Freshness f);
Freshness freshness(std::optional<std::int64_t> issued_at, std::int64_t now);

std::optional<std::string> ext_registry_state_get(db::Connection& conn, const std::string& key);
void ext_registry_state_put(db::Connection& conn, const std::string& key, const std::string& value);
std::optional<std::int64_t> reg_number(db::Connection& conn, const std::string& key);
std::optional<std::int64_t> reg_issued_at(db::Connection& conn);
bool reg_keep_running_all(db::Connection& conn);
std::optional<RevocationList> reg_list_load(db::Connection& conn);

struct Withdrawn {
    std::string id;
    std::string version;
    std::string reason;
    bool operator==(const Withdrawn&) const = default;
};
std::vector<Withdrawn> reg_revoked_items(db::Connection& conn);

struct FetchResult {
    std::vector<Withdrawn> withdrawn;
    bool changed = false;
};

bool reg_fetch_due(db::Connection& conn, std::int64_t now, bool start_flag);
// Writes the accepted list, its time, the entity tag and last_ok, and clears the
// keep-running choices when the list is the first or strictly newer: all in one transaction.
FetchResult revocations_store(db::Connection& conn, std::optional<std::int64_t> previous_issued_at,
                              const RevocationList& list, const std::optional<std::string>& etag, std::int64_t now);
void reg_mark_ok(db::Connection& conn, std::int64_t now);
void reg_mark_fail(db::Connection& conn, std::int64_t now);

// The release gate: ext_err:reg_stale:{never|clock|expired}, ext_err:revoked:{reason}.
void reg_freshness(db::Connection& conn, const std::string& id, const std::string& version, std::int64_t now);
// The run guard of an installed registry extension, given its row's package hash.
void ext_reg_guard(db::Connection& conn, const std::string& id, const std::string& sha256, const RegistryKeys& keys,
                   std::int64_t now);

nlohmann::ordered_json ext_reg_status_body(db::Connection& conn, const RegistryKeys& keys, std::int64_t now);

}  // namespace ovik::extensions
