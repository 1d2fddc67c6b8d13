/*
 * Keeps an extension's level, allowed (place, host) pairs and local services in three tables, and
 * works out from the settings which scopes hold a grant and which hosts may be used. The command
 * bodies at the end take the database lock, make sure the tables exist, then pass the open
 * connection to the helpers. Grants take another path: ext_grants_load refuses the request unless
 * a grant backs every scope, and the JSON it returns has the shape usable_hosts reads, so that
 * check belongs first. An extension without rows reads as blocked with empty lists.
 */
#include "extensions/net_rules.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/statement.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/net_state.hpp"
#include "extensions/storage.hpp"
#include "extensions/validators.hpp"
#include "storage/settings_store.hpp"

namespace ovik::extensions {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// A settings value parsed, or JSON null for a missing, unreadable or unparsable one.
Json setting_json(const vault::Vault& vault, db::Db& db, std::string_view key) {
    try {
        const auto text = storage::settings_read(db, vault, key);
        if (!text) return nullptr;
        Json j = core::json_read_strict_or_discarded(*text, core::JsonRepeats::LaterWins);
        return j.is_discarded() ? Json(nullptr) : j;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Walks object keys from the root and gives null as soon as a step is missing or is not an object,
// so a null JSON value needs no check beforehand. The result points into `j` and is good only
// while `j` lives unchanged.
const Json* at(const Json& j, std::initializer_list<std::string> path) {
    const Json* cur = &j;
    for (const auto& k : path) {
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(k);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

bool array_holds(const Json* j, const std::string& text) {
    if (j == nullptr || !j->is_array()) return false;
    return std::any_of(j->begin(), j->end(), [&](const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == text; });
}

// The grant object that a scope names, or null.
const Json* grant_of(const Json& grants, const std::string& id, const std::string& scope) {
    // Both prefixes are five bytes long, so "card:c1" looks up cards, then c1, then the extension
    // id. Any other scope lands on the "all" grant; unlike ext_grants_load, this neither refuses
    // unknown words nor reads the "off" list.
    if (scope.starts_with("vode:")) return at(grants, {"chats", scope.substr(5), id});
    if (scope.starts_with("card:")) return at(grants, {"cards", scope.substr(5), id});
    return at(grants, {"all", id});
}

bool has_control_byte_or_c1(std::string_view id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8, so the second byte counts only after C2:
        // C2 85 is refused, while C3 80 (a plain letter) and C2 A0 pass. The length test keeps a
        // trailing C2 from reading past the end.
        if (c == 0xC2 && i + 1 < id.size()) {
            const auto n = static_cast<unsigned char>(id[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

std::vector<std::string> manifest_net(db::Connection& conn, const std::string& id) {
    return ext_require_installed(conn, id).net;
}

}  // namespace

// The switch has no default, so a compiler can warn when a level is added; a value outside the
// enum still comes out as "blocked".
const char* net_level_word(NetLevel level) {
    switch (level) {
        case NetLevel::Ask: return "ask";
        case NetLevel::Allowed: return "allowed";
        case NetLevel::Blocked: break;
    }
    return "blocked";
}

// The match is exact and case-sensitive: "Ask" is an unknown variant.
NetLevel net_level_decode(const ipc::Json& value) {
    if (!value.is_string()) ipc::type_mismatch(value, "a string");
    const auto& w = value.get_ref<const std::string&>();
    if (w == "blocked") return NetLevel::Blocked;
    if (w == "ask") return NetLevel::Ask;
    if (w == "allowed") return NetLevel::Allowed;
    throw ipc::DecodeError("unknown variant `" + w + "`, expected one of `blocked`, `ask`, `allowed`");
}

OJson net_rules_json(const NetRules& r) {
    // Made as arrays up front so that an empty list is written as [] and not null.
    OJson allowed = OJson::array(), local = OJson::array();
    for (const auto& [scope, host] : r.allowed) allowed.push_back(OJson{{"scope", scope}, {"host", host}});
    for (const auto& l : r.local) local.push_back(OJson{{"host", l.host}, {"port", l.port}});
    return OJson{{"level", net_level_word(r.level)}, {"allowed", std::move(allowed)}, {"local", std::move(local)}};
}

bool valid_place(std::string_view place) {
    if (place == EVERY_VODE) return true;
    if (!place.starts_with("vode:") && !place.starts_with("card:")) return false;
    const auto id = place.substr(5);
    return !id.empty() && id.size() <= 200 && !has_control_byte_or_c1(id);
}

std::optional<LocalService> local_service_of(std::string_view host, std::uint16_t port) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!host.empty() && blank(host.front())) host.remove_prefix(1);
    while (!host.empty() && blank(host.back())) host.remove_suffix(1);
    // The host and port stored are the normalised ones, so different spellings that normalise
    // alike mean one service.
    auto n = local_service_normalize(host, port);
    if (!n) return std::nullopt;
    return LocalService{std::move(n->first), n->second};
}

NetRules ext_net_rules_load(db::Connection& conn, const std::string& id) {
    NetRules r;
    {
        auto s = conn.cached("SELECT level FROM ext_net_level WHERE ext_id=?1");
        s->bind(1, id);
        if (s->step()) {
            const std::string w = s->get_text(0);
            // A word other than "allowed" or "ask" falls back to Blocked, as a missing row does
            // through the field's default.
            r.level = w == "allowed" ? NetLevel::Allowed : w == "ask" ? NetLevel::Ask : NetLevel::Blocked;
        }
    }
    {
        auto s = conn.cached("SELECT scope, host FROM ext_net_allow WHERE ext_id=?1 ORDER BY scope, host");
        s->bind(1, id);
        while (s->step()) r.allowed.emplace_back(s->get_text(0), s->get_text(1));
    }
    {
        auto s = conn.cached("SELECT host, port FROM ext_net_local WHERE ext_id=?1 ORDER BY host, port");
        s->bind(1, id);
        while (s->step()) r.local.push_back({s->get_text(0), static_cast<std::uint16_t>(s->get_int64(1))});
    }
    return r;
}

void ext_net_allow_insert(db::Connection& conn, const std::string& id, const std::string& place, const std::string& host) {
    // A pair already present keeps its first time stamp.
    conn.prepare("INSERT INTO ext_net_allow (ext_id, scope, host, at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING")
        .bind_all(id, place, host, static_cast<std::int64_t>(core::now_millis()))
        .run();
    // Allowing a host also lifts the level from "ask" to "allowed", even if the pair was there
    // already. A blocked extension stays blocked, and so does one without a level row.
    conn.prepare("UPDATE ext_net_level SET level='allowed' WHERE ext_id=?1 AND level='ask'").bind_all(id).run();
}

bool ext_block_net_read(const vault::Vault& vault, db::Db& db) {
    const Json j = setting_json(vault, db, "extensions");
    const Json* b = at(j, {"blockNet"});
    return b != nullptr && b->is_boolean() && b->get<bool>();
}

Json ext_grants_load(const vault::Vault& vault, db::Db& db, const std::string& id, const std::string& vode_id,
                     const std::vector<std::string>& scopes) {
    Json grants = setting_json(vault, db, "ext_grants");
    if (scopes.empty()) fail("denied");
    // The "off" list of a vode cancels only the "all" grant there; a grant made for that vode or a
    // card still counts.
    const bool off_here = array_holds(at(grants, {"off", vode_id}), id);
    for (const auto& scope : scopes) {
        const Json* g = nullptr;
        if (scope.starts_with("vode:")) g = at(grants, {"chats", scope.substr(5), id});
        else if (scope.starts_with("card:")) g = at(grants, {"cards", scope.substr(5), id});
        else if (scope == "all" && !off_here) g = at(grants, {"all", id});
        // One unbacked scope denies the whole request. The grant has to be an object, so a bare
        // true is not enough, and a scope word outside the three known forms leaves `g` null and
        // is denied too.
        if (g == nullptr || !g->is_object()) fail("denied");
    }
    return grants;
}

// Keeps the order of `net`. A host that is not a key of `optional` is always usable; an optional
// one needs the user's choice or a grant that lists it.
std::vector<std::string> usable_hosts(const Json& grants, const std::string& id, const std::vector<std::string>& scopes,
                                      const std::vector<std::string>& net,
                                      const std::map<std::string, std::string>& optional) {
    std::vector<std::string> out;
    const Json* chosen = at(grants, {"optional", id});
    for (const auto& host : net) {
        bool on = !optional.contains(host);
        // Once a chosen array exists it decides alone, even when empty. With net {a, b} and b
        // optional, chosen ["b"] gives {a, b} and chosen [] gives {a}, whatever the grants list.
        // Without an array, one scope whose grant lists the host in "net" is enough.
        if (!on && chosen != nullptr && chosen->is_array()) {
            on = array_holds(chosen, host);
        } else if (!on) {
            for (const auto& scope : scopes) {
                const Json* g = grant_of(grants, id, scope);
                if (g != nullptr && array_holds(at(*g, {"net"}), host)) on = true;
            }
        }
        if (on) out.push_back(host);
    }
    return out;
}

// Does not ask whether the extension is installed, so an unknown id gives the default rules.
OJson net_rules(db::Db& db, const std::string& id) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    return net_rules_json(ext_net_rules_load(*conn, id));
}

void net_set_level(db::Db& db, NetState& net, const std::string& id, const std::optional<NetLevel>& level) {
    {
        auto conn = db.lock();
        ext_tables_ensure(*conn);
        ext_require_installed(*conn, id);
        // Absent means the level every extension starts at.
        conn->prepare("INSERT INTO ext_net_level (ext_id, level) VALUES (?1, ?2) ON CONFLICT(ext_id) DO UPDATE SET "
                      "level=excluded.level")
            .bind_all(id, net_level_word(level.value_or(NetLevel::Blocked)))
            .run();
    }
    // Runs after the block above has released the database lock, and only if the level was
    // written: an exception on the way leaves the streaks as they were.
    net_streaks_clear(net, id);
}

void net_allow(db::Db& db, const std::string& id, const std::string& scope, const std::string& host, bool on) {
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    // Removal skips the checks below, so a pair can still be deleted after the manifest has
    // dropped the host.
    if (!on) {
        conn->prepare("DELETE FROM ext_net_allow WHERE ext_id=?1 AND scope=?2 AND host=?3").bind_all(id, scope, host).run();
        return;
    }
    if (!valid_place(scope)) fail("bad_request");
    const auto declared = manifest_net(*conn, id);
    // The host must equal a manifest entry byte for byte; no trimming or normalising happens here.
    if (std::find(declared.begin(), declared.end(), host) == declared.end()) fail("bad_request");
    ext_net_allow_insert(*conn, id, scope, host);
}

void net_local(db::Db& db, const std::string& id, const std::string& host, std::uint16_t port, bool on) {
    // Normalised for removal as well as for adding, so both address the same row. A host that
    // cannot be normalised fails before the lock is taken.
    const auto service = local_service_of(host, port);
    if (!service) fail("net_bad_local");
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    if (on) {
        ext_require_installed(*conn, id);
        conn->prepare("INSERT INTO ext_net_local (ext_id, host, port) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING")
            .bind_all(id, service->host, static_cast<std::int64_t>(service->port))
            .run();
    } else {
        conn->prepare("DELETE FROM ext_net_local WHERE ext_id=?1 AND host=?2 AND port=?3")
            .bind_all(id, service->host, static_cast<std::int64_t>(service->port))
            .run();
    }
}

}  // namespace ovik::extensions
