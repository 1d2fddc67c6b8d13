/*
 * Keeps the registry's state in the database and answers from it whether to fetch, install or run.
 * The table ext_registry_state holds the list, its issue time, the etag, the last success and
 * failure and the choice for all extensions, as text under fixed keys; ext_ovik holds one row per
 * installed release with its own choices. Freshness is worked out from the issue time inside the
 * list, not from when it was fetched. Callers must hold the database lock and have created the
 * tables, as on_registry_db does.
 */
#include "extensions/registry/state.hpp"

#include <algorithm>
#include <charconv>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "extensions/ext_error.hpp"

namespace ovik::extensions {

const char* freshness_name(Freshness f) {
    switch (f) {
        case Freshness::Never: return "never";
        case Freshness::Clock: return "clock";
        case Freshness::Fresh: return "fresh";
        case Freshness::Expired: return "expired";
    }
    // Reached only by a value outside the enum.
    return "never";
}

// Both limits are sharp: at exactly issued_at + kFreshSpan the list is already expired, while a
// clock behind the issue time by exactly kClockAllowance is still accepted.
Freshness freshness(std::optional<std::int64_t> issued_at, std::int64_t now) {
    if (!issued_at) return Freshness::Never;
    if (now + kClockAllowance < *issued_at) return Freshness::Clock;
    return now < *issued_at + kFreshSpan ? Freshness::Fresh : Freshness::Expired;
}

std::optional<std::string> ext_registry_state_get(db::Connection& conn, const std::string& key) {
    // A database error looks the same as a missing key. For the issue time this gives Never, so a
    // failed read cannot make a list look fresh.
    try {
        auto s = conn.cached("SELECT v FROM ext_registry_state WHERE k=?1");
        s->bind(1, key);
        if (s->step()) return s->get_text(0);
    } catch (const std::exception&) {
        // An unreadable state counts as none.
    }
    return std::nullopt;
}

void ext_registry_state_put(db::Connection& conn, const std::string& key, const std::string& value) {
    conn.cached("INSERT INTO ext_registry_state (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v")
        ->bind_all(key, value)
        .run();
}

// Reads a whole decimal number with an optional sign: "+5" gives 5 and "-5" gives -5, while "",
// "+", " 5", "5x" and a value too large for 64 bits give none.
std::optional<std::int64_t> reg_number(db::Connection& conn, const std::string& key) {
    const auto text = ext_registry_state_get(conn, key);
    if (!text || text->empty()) return std::nullopt;
    std::string_view t = *text;
    std::string_view digits = t.front() == '+' || t.front() == '-' ? t.substr(1) : t;
    // Checking the part after the sign also refuses "+-5", which would otherwise parse as -5 once
    // the plus is removed.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // std::from_chars accepts a leading minus but not a plus.
    if (t.front() == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> reg_issued_at(db::Connection& conn) { return reg_number(conn, "issued_at"); }

// Only the exact text "1" switches this on; a missing or unreadable value counts as off.
bool reg_keep_running_all(db::Connection& conn) { return ext_registry_state_get(conn, "keep_running_all") == "1"; }

std::optional<RevocationList> reg_list_load(db::Connection& conn) {
    const auto text = ext_registry_state_get(conn, "list");
    if (!text) return std::nullopt;
    return revocation_list_read(*text);
}

// The installed releases that the stored list withdraws. Without a readable list the result is
// empty.
std::vector<Withdrawn> reg_revoked_items(db::Connection& conn) {
    const auto list = reg_list_load(conn);
    if (!list) return {};
    std::vector<Withdrawn> out;
    auto s = conn.prepare("SELECT id, version FROM ext_ovik ORDER BY id");
    while (s.step()) {
        const std::string id = s.get_text(0), version = s.get_text(1);
        if (auto reason = revocation_reason(*list, id, version)) out.push_back({id, version, *reason});
    }
    return out;
}

// Nothing is fetched while no registry release is installed, not even at the start. After that, a
// success is good for a day and a failure newer than it for an hour: with last_ok 1000 and
// last_fail 5000 the next fetch is due at 8600. A recorded time that lies in the future, as after
// the clock was set back, makes the fetch due at once.
bool reg_fetch_due(db::Connection& conn, std::int64_t now, bool start_flag) {
    try {
        auto s = conn.prepare("SELECT EXISTS(SELECT 1 FROM ext_ovik)");
        if (!s.step() || s.get_int64(0) == 0) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (start_flag) return true;
    const auto last_ok = reg_number(conn, "last_ok"), last_fail = reg_number(conn, "last_fail");
    // Dereferences last_ok, so it may be called only where last_ok is known to be set, as both
    // uses below ensure.
    auto daily = [&] { return now - *last_ok >= 86400 || now < *last_ok; };
    if (!last_fail) return !last_ok || daily();
    if (last_ok && *last_fail <= *last_ok) return daily();
    return now - *last_fail >= 3600 || now < *last_fail;
}

FetchResult revocations_store(db::Connection& conn, std::optional<std::int64_t> previous_issued_at,
                              const RevocationList& list, const std::optional<std::string>& etag, std::int64_t now) {
    // Taken before the write, so that the comparison at the end finds the releases this list newly
    // withdraws.
    const auto before = reg_revoked_items(conn);
    const bool had_list = previous_issued_at.has_value();
    const bool newer = had_list && list.issued_at > *previous_issued_at;
    // A list with the same issue time is stored again but does not count as changed: after 1000,
    // another 1000 leaves the user's choices alone and 1001 clears them.
    const bool changed = !had_list || newer;
    {
        // The list and the clearing of the keep-running choices stand or fall together.
        db::Transaction tx(conn, "BEGIN IMMEDIATE");
        ext_registry_state_put(conn, "list", revocation_list_write(list));
        ext_registry_state_put(conn, "issued_at", std::to_string(list.issued_at));
        // Written even when the answer had no etag, because the old one belonged to the list being
        // replaced.
        ext_registry_state_put(conn, "etag", etag.value_or(""));
        ext_registry_state_put(conn, "last_ok", std::to_string(now));
        if (changed) {
            conn.exec("UPDATE ext_ovik SET keep_running=0");
            conn.exec("DELETE FROM ext_registry_state WHERE k='keep_running_all'");
        }
        tx.commit();
    }
    FetchResult result;
    result.changed = changed;
    for (auto& item : reg_revoked_items(conn))
        if (std::find(before.begin(), before.end(), item) == before.end()) result.withdrawn.push_back(std::move(item));
    return result;
}

// Leaves last_fail in place; reg_fetch_due compares the two times to see which came last.
void reg_mark_ok(db::Connection& conn, std::int64_t now) { ext_registry_state_put(conn, "last_ok", std::to_string(now)); }
void reg_mark_fail(db::Connection& conn, std::int64_t now) {
    ext_registry_state_put(conn, "last_fail", std::to_string(now));
}

// The gate for installing, stricter than ext_reg_guard: only a fresh list will do, and the
// keep-running choices are not consulted.
void reg_freshness(db::Connection& conn, const std::string& id, const std::string& version, std::int64_t now) {
    const auto state = freshness(reg_issued_at(conn), now);
    if (state != Freshness::Fresh) fail("reg_stale", freshness_name(state));
    if (const auto list = reg_list_load(conn))
        if (auto reason = revocation_reason(*list, id, version)) fail("revoked", *reason);
}

// Throws unless the installed extension may run. The order matters: the attestation must exist,
// verify and match this id and hash, and a withdrawal is looked up before any keep-running choice,
// so such a choice can outlast an expired list but not a revocation.
void ext_reg_guard(db::Connection& conn, const std::string& id, const std::string& sha256, const RegistryKeys& keys,
                   std::int64_t now) {
    std::vector<std::uint8_t> stored;
    bool keep_running = false;
    {
        auto s = conn.cached("SELECT attestation, keep_running FROM ext_ovik WHERE id=?1");
        s->bind(1, id);
        if (!s->step() || s->is_null(0)) fail("reg_unattested");
        stored = s->get_blob(0);
        keep_running = s->get_int64(1) != 0;
    }
    const Attestation a = attestation_parse(stored, keys);
    if (a.id != id || a.sha256 != sha256) fail("changed");
    // Uses the version from the verified attestation rather than the version column of the row.
    if (const auto list = reg_list_load(conn))
        if (auto reason = revocation_reason(*list, id, a.version)) fail("revoked", *reason);
    const auto state = freshness(reg_issued_at(conn), now);
    // Tested before the choices, so they cannot stand in for a list that was never accepted.
    if (state == Freshness::Never) fail("reg_stale", "never");
    if (state == Freshness::Fresh || keep_running || reg_keep_running_all(conn)) return;
    fail("reg_stale", freshness_name(state));
}

nlohmann::ordered_json ext_reg_status_body(db::Connection& conn, const RegistryKeys& keys, std::int64_t now) {
    const auto issued_at = reg_issued_at(conn);
    const auto state = freshness(issued_at, now);
    const auto list = reg_list_load(conn);
    auto items = nlohmann::ordered_json::array();
    auto s = conn.prepare("SELECT id, version, attestation, check_updates, keep_running FROM ext_ovik ORDER BY id");
    while (s.step()) {
        nlohmann::ordered_json item;
        const std::string id = s.get_text(0), version = s.get_text(1);
        item["id"] = id;
        item["version"] = version;
        std::optional<std::string> reason;
        if (list) reason = revocation_reason(*list, id, version);
        item["revoked"] = reason ? nlohmann::ordered_json(*reason) : nullptr;
        item["check_updates"] = s.get_int64(3) != 0;
        item["keep_running"] = s.get_int64(4) != 0;
        // An attestation that does not verify under the current keys costs only its review date;
        // the item is still listed.
        try {
            item["reviewed_at"] = attestation_parse(s.get_blob(2), keys).reviewed_at;
        } catch (const std::exception&) {
            item["reviewed_at"] = nullptr;
        }
        items.push_back(std::move(item));
    }
    auto opt = [](std::optional<std::int64_t> v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json j;
    j["state"] = freshness_name(state);
    j["issued_at"] = opt(issued_at);
    // Only a fresh list has a moment at which it will expire, and Fresh implies that issued_at is
    // set, which makes the dereference valid.
    j["pause_at"] = state == Freshness::Fresh ? opt(*issued_at + kFreshSpan) : nlohmann::ordered_json();
    j["last_ok"] = opt(reg_number(conn, "last_ok"));
    j["keep_running_all"] = reg_keep_running_all(conn);
    j["items"] = std::move(items);
    return j;
}

}  // namespace ovik::extensions
