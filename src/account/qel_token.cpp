#include "account/qel_token.hpp"

#include <algorithm>
#include <iostream>

#include <boost/asio/co_spawn.hpp>

#include "account/account_http.hpp"
#include "account/qel_sign_in.hpp"
#include "core/error.hpp"
#include "storage/settings_store.hpp"

namespace ovik::account {
namespace {

enum class Renewal { Renewed, Refused, Failed };

struct Exchange {
    Renewal outcome = Renewal::Failed;
    Tokens tokens;
};

core::Task<Exchange> refresh_exchange(AccountCtx c, std::string refresh) {
    Exchange ex;
    auto r = account_post(c.service.api_base, "/api/auth/refresh", Json{{"refreshToken", refresh}}.dump());
    std::optional<AccountAnswer> a;
    try {
        auto send = account_send(c.http, std::move(r));
        a = co_await std::move(send);
    } catch (const std::exception&) {
        co_return ex;
    }
    if (a->status >= 200 && a->status <= 299) {
        if (auto t = tokens_read(a->body)) {
            ex.outcome = Renewal::Renewed;
            ex.tokens = std::move(*t);
        }
        co_return ex;
    }
    if (refresh_refused(a->status, a->body)) ex.outcome = Renewal::Refused;
    co_return ex;
}

// The renewed copy goes to the live slot first, so a failed write loses nothing.
core::Task<void> keep_renewed(AccountCtx c, Stored renewed, std::string store_refresh) {
    {
        std::lock_guard lock(c.session.live_mutex);
        c.session.live = LiveSession{store_refresh, renewed};
    }
    co_await c.rt.run_blocking([&c, &renewed, &store_refresh] {
        try {
            session_save_if_unchanged(c.vault, c.db, store_refresh, renewed);
        } catch (const std::exception& caught) {
            std::cerr << "[account] the renewed session could not be saved: " << caught.what() << "\n";
        }
    });
}

core::Task<void> mark_ended(AccountCtx c, Stored record, std::string store_refresh) {
    record.ended = "signed_out";
    co_await c.rt.run_blocking([&c, &record, &store_refresh] {
        try {
            session_save_if_unchanged(c.vault, c.db, store_refresh, record);
        } catch (const std::exception& caught) {
            std::cerr << "[account] the ended session could not be saved: " << caught.what() << "\n";
        }
    });
}

// Clears the background flag however the task ends (its frame may be destroyed at shutdown).
struct BackgroundFlag {
    QelSession& session;
    ~BackgroundFlag() { session.background.store(false); }
};

core::Task<void> background_refresh(AccountCtx c, Stored record, std::string store_refresh, std::int64_t failed_at) {
    BackgroundFlag flag{c.session};
    for (unsigned attempts = 1; attempts <= kBackgroundTries; ++attempts) {
        auto pause = pause_for(c.rt, c.session.background_wait);
        if (!co_await std::move(pause)) co_return;
        auto hold = co_await c.session.gate.acquire();
        {
            std::lock_guard lock(c.session.live_mutex);
            if (c.session.live && c.session.live->record.refreshed_at > failed_at) co_return;
        }
        const std::int64_t now2 = c.now_ms();
        auto exchange = refresh_exchange(c, record.refresh);
        Exchange ex = co_await std::move(exchange);
        if (ex.outcome == Renewal::Renewed) {
            Stored renewed = record;
            session_apply_tokens(renewed, ex.tokens.access_token, ex.tokens.refresh_token, ex.tokens.expires_in, now2);
            auto keep = keep_renewed(c, std::move(renewed), store_refresh);
            co_await std::move(keep);
            co_return;
        }
        if (ex.outcome == Renewal::Refused) {
            auto end = mark_ended(c, record, store_refresh);
            co_await std::move(end);
            co_return;
        }
        {
            std::lock_guard lock(c.session.live_mutex);
            c.session.refresh_failed_at = now2;
        }
    }
}

}  // namespace

std::int64_t renewal_margin(std::int64_t lifetime_ms) { return std::clamp<std::int64_t>(lifetime_ms / 4, 5'000, 120'000); }

void session_refresh_spawn(const AccountCtx& c, Stored record, std::string store_refresh, std::int64_t failed_at) {
    if (c.session.background.exchange(true)) return;
    c.rt.spawn("account background refresh",
               background_refresh(c, std::move(record), std::move(store_refresh), failed_at));
}

core::Task<std::string> fresh_access_token(AccountCtx c, std::optional<std::string> stale) {
    // One sealed setting read (a write only while a renewal waits to be stored): a main-strand
    // job like a synchronous command's body, so a token still fresh is answered without a
    // trip through the blocking pool.
    auto current = co_await c.rt.run_main([&c] { return session_sync(c.vault, c.db, c.session); });
    if (!current) throw NotSignedIn();
    Stored record = std::move(current->first);
    const std::string store_refresh = std::move(current->second);
    if (record.ended) throw SessionEnded();
    const std::int64_t now = c.now_ms();
    const bool stale_match = stale && *stale == record.access;
    bool renew;
    {
        std::lock_guard lock(c.session.live_mutex);
        if (now - c.session.refresh_failed_at < kRefreshBackoffMs)
            renew = false;
        else if (stale_match)
            renew = true;
        else
            renew = now >= record.access_exp - renewal_margin(record.lifetime_ms);
    }
    if (!renew) co_return record.access;

    auto exchange = refresh_exchange(c, record.refresh);
    Exchange ex = co_await std::move(exchange);
    if (ex.outcome == Renewal::Renewed) {
        Stored renewed = record;
        session_apply_tokens(renewed, ex.tokens.access_token, ex.tokens.refresh_token, ex.tokens.expires_in, now);
        std::string token = renewed.access;
        auto keep = keep_renewed(c, std::move(renewed), store_refresh);
        co_await std::move(keep);
        co_return token;
    }
    if (ex.outcome == Renewal::Refused) {
        auto end = mark_ended(c, record, store_refresh);
        co_await std::move(end);
        throw SessionEnded();
    }
    {
        std::lock_guard lock(c.session.live_mutex);
        c.session.refresh_failed_at = now;
    }
    session_refresh_spawn(c, record, store_refresh, now);
    if (now < record.access_exp && !stale_match) co_return record.access;
    throw Error("unreachable");
}

core::Task<std::string> account_token_for_relay(AccountCtx c) {
    auto hold = co_await c.session.gate.acquire();
    auto fresh = fresh_access_token(c, std::nullopt);
    co_return co_await std::move(fresh);
}

std::string account_token_for_relay_blocking(AccountCtx c) {
    if (c.rt.on_io_thread()) throw std::logic_error("a blocking token call on an I/O thread");
    auto task = [](AccountCtx c) -> core::Task<std::string> {
        auto t = account_token_for_relay(c);
        co_return co_await std::move(t);
    }(c);
    return c.rt.wait(std::move(task));
}

core::Task<std::string> qel_access_token(AccountCtx c, std::optional<std::string> stale) {
    auto hold = co_await c.session.gate.acquire();
    auto fresh = fresh_access_token(c, std::move(stale));
    co_return co_await std::move(fresh);
}

core::Task<OrderedJson> qel_check_again(AccountCtx c) {
    auto hold = co_await c.session.gate.acquire();
    auto first = fresh_access_token(c, std::nullopt);
    std::string token = co_await std::move(first);
    std::optional<Profile> profile;
    bool expired = false;
    try {
        auto me = account_me_fetch(c, token);
        profile = co_await std::move(me);
    } catch (const ProfileRefused& e) {
        expired = e.status() == 401;
    } catch (const std::exception&) {
        // No profile: the answer below says so.
    }
    if (!profile && expired) {
        auto again = fresh_access_token(c, token);
        token = co_await std::move(again);
        try {
            auto me = account_me_fetch(c, token);
            profile = co_await std::move(me);
        } catch (const std::exception&) {
            // No profile: the answer says so.
        }
    }
    if (!profile) throw Error("unreachable");
    auto current = co_await c.rt.run_blocking([&c] { return session_sync(c.vault, c.db, c.session); });
    if (!current) throw NotSignedIn();
    Stored record = std::move(current->first);
    profile_apply(record, *profile);
    co_await c.rt.run_blocking([&c, &record] { session_save(c.vault, c.db, record); });
    co_return session_view(record);
}

core::Task<void> qel_sign_out(AccountCtx c) {
    auto hold = co_await c.session.gate.acquire();
    std::optional<std::string> token;
    try {
        auto fresh = fresh_access_token(c, std::nullopt);
        token = co_await std::move(fresh);
    } catch (const std::exception&) {
        // No token: treated as signed out.
    }
    if (token) {
        auto current = co_await c.rt.run_blocking([&c] { return session_sync(c.vault, c.db, c.session); });
        if (current) {
            auto out = account_logout_quiet(c, *token, current->first.refresh);
            co_await std::move(out);
            std::lock_guard lock(c.session.live_mutex);
            if (c.session.live && c.session.live->record.refresh == current->first.refresh) c.session.live.reset();
        }
    }
    co_await c.rt.run_blocking([&c] { storage::settings_delete(c.db, kSessionKey); });
}

core::Task<OrderedJson> qel_account_info(AccountCtx c) {
    auto current = co_await c.rt.run_blocking([&c] { return session_sync(c.vault, c.db, c.session); });
    if (!current) co_return OrderedJson(nullptr);
    co_return session_view(current->first);
}

}  // namespace ovik::account
