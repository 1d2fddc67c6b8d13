/*
 * Converts the session record and token answers from and to JSON, works out when an access token
 * expires, and reconciles the stored record with a newer one held in memory. Text that does not
 * parse gives an empty result, while store failures are thrown. session_sync reads the row through
 * the `opened` slot and lets the `live` record win if it derives from that row. The stored refresh
 * token serves as the record's version mark, both for that match and for the conditional save.
 */
#include "account/qel_session.hpp"

#include <limits>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "storage/settings_store.hpp"

namespace ovik::account {
namespace {

// A number written without fraction or exponent, within the signed 64-bit range.
std::optional<std::int64_t> whole(const Json& j) {
    // The library's integer test is also true for unsigned values, so those are kept for the range
    // check below. 9223372036854775808 and 12.0 both give nothing.
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::optional<Json> parse(std::string_view text) {
    try {
        return core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Stops at the end of the range where a plain sum would overflow. Both operands have the same sign
// when that happens, so the sign of `b` tells which end: the maximum plus 1 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace

std::string stored_write(const Stored& s) {
    OrderedJson j;
    j["account"] = s.account;
    j["tier"] = s.tier;
    j["access"] = s.access;
    j["access_exp"] = s.access_exp;
    j["lifetime_ms"] = s.lifetime_ms;
    j["refresh"] = s.refresh;
    j["via"] = s.via;
    j["signed_in_at"] = s.signed_in_at;
    j["refreshed_at"] = s.refreshed_at;
    if (s.ended) j["ended"] = *s.ended;
    // Text that is not valid UTF-8 is written with replacement characters; the default handler
    // would throw and the record could not be saved.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Stored> stored_read(std::string_view text) {
    auto doc = parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& j = *doc;
    Stored s;
    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto num = [&](const char* key, std::int64_t& out) {
        auto it = j.find(key);
        if (it == j.end()) return false;
        auto v = whole(*it);
        if (!v) return false;
        out = *v;
        return true;
    };
    auto acc = j.find("account");
    // The account must be present but may be any JSON value, null included. A missing tier just
    // stays null.
    if (acc == j.end()) return std::nullopt;
    s.account = *acc;
    if (auto t = j.find("tier"); t != j.end()) s.tier = *t;
    // One missing or mistyped field rejects the whole record, so callers never see a half-filled
    // one.
    if (!str("access", s.access) || !num("access_exp", s.access_exp) || !num("lifetime_ms", s.lifetime_ms) ||
        !str("refresh", s.refresh) || !str("via", s.via) || !num("signed_in_at", s.signed_in_at) ||
        !num("refreshed_at", s.refreshed_at))
        return std::nullopt;
    // Missing and null both mean not ended; any other value that is not a string rejects the
    // record.
    if (auto e = j.find("ended"); e != j.end() && !e->is_null()) {
        if (!e->is_string()) return std::nullopt;
        s.ended = e->get<std::string>();
    }
    return s;
}

std::optional<Tokens> tokens_read(std::string_view body) {
    auto doc = parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& j = *doc;
    Tokens t;
    auto a = j.find("accessToken");
    auto r = j.find("refreshToken");
    if (a == j.end() || !a->is_string() || r == j.end() || !r->is_string()) return std::nullopt;
    t.access_token = a->get<std::string>();
    t.refresh_token = r->get<std::string>();
    // Missing or null leaves the lifetime empty, and the expiry is then read from the token. A
    // value such as "900" or 900.5 rejects the whole answer.
    if (auto e = j.find("expiresIn"); e != j.end() && !e->is_null()) {
        auto v = whole(*e);
        if (!v) return std::nullopt;
        t.expires_in = *v;
    }
    if (auto acc = j.find("account"); acc != j.end()) t.account = *acc;
    return t;
}

OrderedJson restore_found_json(const RestoreFound& f) {
    OrderedJson j;
    j["vault_id"] = f.vault_id;
    j["label"] = f.label ? OrderedJson(*f.label) : OrderedJson(nullptr);
    j["updated_at"] = f.updated_at ? OrderedJson(*f.updated_at) : OrderedJson(nullptr);
    return j;
}

std::int64_t QelSession::now_ms() const { return static_cast<std::int64_t>(core::unix_millis(clock->now())); }

// The result is empty both when no row exists and when its text does not read as a record.
std::optional<Stored> session_load(vault::Vault& vault, db::Db& db) {
    auto text = storage::settings_read(db, vault, kSessionKey);
    if (!text) return std::nullopt;
    return stored_read(*text);
}

void session_save(vault::Vault& vault, db::Db& db, const Stored& record) {
    storage::settings_write(db, vault, kSessionKey, stored_write(record));
}

bool session_save_if_unchanged(vault::Vault& vault, db::Db& db, const std::string& expected, const Stored& record) {
    auto stored = session_load(vault, db);
    // A different refresh token means the session was renewed or replaced since the caller read
    // it, and writing would bring back the old one.
    if (!stored || stored->refresh != expected) return false;
    session_save(vault, db, record);
    return true;
}

namespace {

// session_load, through the session's last opened record.
std::optional<Stored> session_load_kept(vault::Vault& vault, db::Db& db, QelSession& session) {
    auto sealed = storage::settings_read_sealed(db, kSessionKey);
    if (!sealed) return std::nullopt;
    // Taken before the opening: a key changed in between leaves an epoch no lookup will match.
    const auto epoch = vault.key_epoch();
    // Without an epoch there is nothing to prove a kept record current, so the slot is neither
    // consulted nor filled and the row is opened each time.
    if (epoch) {
        std::lock_guard lock(session.opened_mutex);
        if (session.opened && session.opened->key_epoch == *epoch && session.opened->sealed == *sealed)
            return session.opened->record;
    }
    auto record = stored_read(storage::settings_open(vault, *sealed));
    if (record && epoch) {
        std::lock_guard lock(session.opened_mutex);
        // The sealed text is no longer needed and is moved; the record is copied because it is
        // also returned.
        session.opened = QelSession::Opened{*epoch, std::move(*sealed), *record};
    }
    return record;
}

}  // namespace

std::optional<std::pair<Stored, std::string>> session_sync(vault::Vault& vault, db::Db& db, QelSession& session) {
    auto stored = session_load_kept(vault, db, session);
    if (!stored) return std::nullopt;
    std::lock_guard lock(session.live_mutex);
    // Say the store holds R1 and the live record, derived from R1, carries R2. A successful save
    // returns that record with R2, and a failed one returns it with R1, still the token in the
    // store. After a success the next call finds R2 stored, no match for R1, and returns the
    // stored record.
    if (session.live && session.live->store_refresh == stored->refresh) {
        std::string held = session.live->store_refresh;
        try {
            session_save(vault, db, session.live->record);
            held = session.live->record.refresh;
        } catch (const std::exception&) {
            // Kept live: the next reconciliation writes it.
        }
        return std::make_pair(session.live->record, held);
    }
    // Copied out first, because the record is moved from in the next statement.
    std::string refresh = stored->refresh;
    return std::make_pair(std::move(*stored), std::move(refresh));
}

Stored session_from_tokens(Json account, Json tier, const std::string& access, const std::string& refresh,
                           std::optional<std::int64_t> lifetime_secs, std::string via, std::int64_t now) {
    Stored s;
    s.account = std::move(account);
    s.tier = std::move(tier);
    s.via = std::move(via);
    s.signed_in_at = now;
    s.refreshed_at = now;
    // Sets the tokens and times the same way a renewal does. It leaves `signed_in_at` alone, so a
    // renewal keeps the time of the first sign-in.
    session_apply_tokens(s, access, refresh, lifetime_secs, now);
    return s;
}

void session_apply_tokens(Stored& record, const std::string& access, const std::string& refresh,
                          std::optional<std::int64_t> lifetime_secs, std::int64_t now) {
    // The expiry comes from the given lifetime, else from the token's "exp", else it is 15 minutes
    // from now. With `now` 1,000,000, a lifetime of 3600 s gives 4,600,000, while an "exp" of 2000
    // gives 2,000,000 and a lifetime of 1,000,000 ms.
    std::int64_t expiry = saturating_add(now, 900'000);
    if (lifetime_secs) {
        std::int64_t ms;
        if (__builtin_mul_overflow(*lifetime_secs, std::int64_t{1000}, &ms))
            ms = *lifetime_secs > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        expiry = saturating_add(now, ms);
    } else if (auto payload = token_payload(access); payload && payload->is_object()) {
        if (auto it = payload->find("exp"); it != payload->end()) {
            if (auto secs = whole(*it)) {
                std::int64_t ms;
                // An "exp" too large to express in milliseconds leaves the 15 minutes standing.
                if (!__builtin_mul_overflow(*secs, std::int64_t{1000}, &ms)) expiry = ms;
            }
        }
    }
    record.access_exp = expiry;
    std::int64_t life;
    if (__builtin_sub_overflow(expiry, now, &life)) life = expiry > now ? std::numeric_limits<std::int64_t>::max() : 0;
    // A token already expired gets a lifetime of 0, while `access_exp` keeps the past time.
    record.lifetime_ms = life < 0 ? 0 : life;
    record.access = access;
    record.refresh = refresh;
    record.refreshed_at = now;
    // New tokens make an ended session current again.
    record.ended.reset();
}

std::optional<Json> token_payload(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view seg = token.substr(dot + 1);
    // Takes what lies between the first two dots, or all after the first when there is no second:
    // "a.b.c" and "a.b" both give "b".
    if (auto next = seg.find('.'); next != std::string_view::npos) seg = seg.substr(0, next);
    while (!seg.empty() && seg.back() == '=') seg.remove_suffix(1);
    auto bytes = core::base64url_decode(seg);
    if (!bytes) return std::nullopt;
    return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// A token whose payload cannot be read counts as not one, so the browser hand-off sends it through
// the exchange.
bool token_is_qel(std::string_view token) {
    auto p = token_payload(token);
    if (!p || !p->is_object()) return false;
    auto it = p->find("typ");
    return it != p->end() && it->is_string() && it->get<std::string>() == "qel";
}

// Needs both the 401 and the code in the body, so a 401 with a plain-text or HTML body does not
// count as a refusal of the refresh token.
bool refresh_refused(long status, std::string_view body) {
    if (status != 401) return false;
    auto doc = parse(body);
    if (!doc || !doc->is_object()) return false;
    auto it = doc->find("code");
    return it != doc->end() && it->is_string() && it->get<std::string>() == "bad_refresh";
}

OrderedJson session_view(const Stored& record) {
    OrderedJson j;
    j["account"] = record.account;
    j["tier"] = record.tier;
    j["via"] = record.via;
    j["signed_in_at"] = record.signed_in_at;
    j["ended"] = record.ended ? OrderedJson(*record.ended) : OrderedJson(nullptr);
    return j;
}

}  // namespace ovik::account
