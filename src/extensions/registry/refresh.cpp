/*
 * Fetches the registry's revocation list, checks and stores it, and tells the page when the
 * outcome or the list's freshness changes. The background loop and the manual command both go
 * through revocations_fetch, which takes the keys from its caller, reads what is already held,
 * asks the registry, and then records either a failure, an unchanged list or a new one. Database
 * steps are separate blocking-pool tasks, so the lock is free between them. Two fields of the
 * shared Registry steer the loop: start_flag forces a first fetch, and held_state is the freshness
 * name seen by the last tick.
 */
#include "extensions/registry/refresh.hpp"

#include <iostream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/registry/registry_steps.hpp"
#include "vault/vault.hpp"

namespace ovik::extensions {

std::int64_t reg_now(const Registry& reg) { return static_cast<std::int64_t>(core::unix_secs(reg.clock.now())); }

core::Task<RegistryKeys> reg_keys(RegistryContext ctx) {
    auto op = ctx.runtime.run_blocking(
        [&vault = ctx.vault, &db = ctx.db, &ext = ctx.ext] { return registry_keys_read(vault, db, ext.builtin_keys); });
    co_return co_await std::move(op);
}

core::Task<FetchResult> revocations_fetch(RegistryContext ctx, RegistryKeys keys, std::int64_t now) {
    struct Held {
        std::optional<std::string> etag;
        std::optional<std::int64_t> issued_at;
    };
    auto read = on_registry_db(ctx, [](db::Connection& conn) {
        Held h;
        // The etag is sent only if the stored list can still be read; otherwise a "not modified"
        // answer would leave the program without a usable list.
        if (reg_list_load(conn)) h.etag = ext_registry_state_get(conn, "etag");
        // Read apart from the list, so an unreadable list still keeps its issue time as the lower
        // bound for the next one.
        h.issued_at = reg_issued_at(conn);
        return h;
    });
    const Held held = co_await std::move(read);
    RegAnswer answer;
    // The message is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::optional<std::string> failure;
    try {
        auto op = reg_get(ctx.http, ctx.registry, RegRequest{"/revocations", std::nullopt, held.etag, kRevocationsMaxBytes});
        answer = co_await std::move(op);
    } catch (const Error& e) {
        failure = e.what();
    }
    if (failure) {
        auto mark = on_registry_db(ctx, [now](db::Connection& conn) { reg_mark_fail(conn, now); return 0; });
        co_await std::move(mark);
        throw Error(*failure);
    }
    // Only last_ok moves here. The issue time stays, so a list the registry never reissues still
    // expires.
    if (answer.not_modified) {
        auto mark = on_registry_db(ctx, [now](db::Connection& conn) { reg_mark_ok(conn, now); return 0; });
        co_await std::move(mark);
        co_return FetchResult{};
    }
    std::optional<RevocationList> list;
    try {
        list = revocations_parse(core::as_bytes(answer.body), keys, now, held.issued_at);
    } catch (const Error& e) {
        failure = e.what();
    }
    // A refused body counts as a failed fetch: the stored list stays as it was, and last_fail
    // starts the hourly wait in reg_fetch_due.
    if (failure) {
        auto mark = on_registry_db(ctx, [now](db::Connection& conn) { reg_mark_fail(conn, now); return 0; });
        co_await std::move(mark);
        throw Error(*failure);
    }
    auto store = on_registry_db(ctx, [&](db::Connection& conn) {
        return revocations_store(conn, held.issued_at, *list, answer.etag, now);
    });
    co_return co_await std::move(store);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): events outlives the runtime's tasks
core::Task<void> reg_refresh_tick(RegistryContext ctx, ipc::EventSink& events) {
    const std::int64_t now = reg_now(ctx.registry);
    // Stays false when planning throws, so such a tick skips the fetch but still checks the
    // freshness below.
    bool due = false;
    try {
        auto op = on_registry_db(ctx, [now, flag = ctx.registry.start_flag](db::Connection& conn) {
            return reg_fetch_due(conn, now, flag);
        });
        due = co_await std::move(op);
    } catch (const std::exception& caught) {
        std::cerr << "[extensions] the registry refresh could not be planned: " << caught.what() << "\n";
    }
    if (due) {
        // Cleared before the attempt, so a failed first fetch is not repeated at every tick but
        // waits for the schedule.
        ctx.registry.start_flag = false;
        try {
            auto read_keys = reg_keys(ctx);
            auto keys = co_await std::move(read_keys);
            auto op = revocations_fetch(ctx, std::move(keys), now);
            const FetchResult result = co_await std::move(op);
            if (result.changed || !result.withdrawn.empty()) emit_registry_changed(events);
        } catch (const std::exception& caught) {
            std::cerr << "[extensions] the registry's revocations could not be fetched: " << caught.what() << "\n";
        }
    }
    // Runs even when nothing was fetched, because a list expires by the passing of time alone.
    // While held_state is empty the name is recorded without an event.
    try {
        auto op = on_registry_db(ctx, [now](db::Connection& conn) {
            return std::string(freshness_name(freshness(reg_issued_at(conn), now)));
        });
        const std::string name = co_await std::move(op);
        if (ctx.registry.held_state && *ctx.registry.held_state != name) emit_registry_changed(events);
        ctx.registry.held_state = name;
    } catch (const std::exception&) {
        // The state is asked again at the next refresh.
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): events outlives the runtime's tasks
core::Task<void> reg_refresh(RegistryContext ctx, ipc::EventSink& events) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Cancelling the timer lets a stop end the wait at once instead of after up to 60 seconds.
    core::CancelOnStop stop(ctx.runtime.stop_token(), timer.get_executor(), [&timer] { timer.cancel(); });
    while (!ctx.runtime.stopping()) {
        auto tick = reg_refresh_tick(ctx, events);
        co_await std::move(tick);
        timer.expires_after(std::chrono::seconds(60));
        boost::system::error_code ec;
        // With redirect_error a cancelled wait returns normally, and the loop condition then sees
        // the stop.
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): events outlives the runtime's tasks
core::Task<nlohmann::ordered_json> ext_reg_refresh(RegistryContext ctx, ipc::EventSink& events) {
    const std::int64_t now = reg_now(ctx.registry);
    auto read_keys = reg_keys(ctx);
    auto keys = co_await std::move(read_keys);
    auto op = revocations_fetch(ctx, keys, now);
    const FetchResult result = co_await std::move(op);
    if (result.changed || !result.withdrawn.empty()) emit_registry_changed(events);
    auto status = on_registry_db(ctx, [keys, now](db::Connection& conn) { return ext_reg_status_body(conn, keys, now); });
    co_return co_await std::move(status);
}

nlohmann::ordered_json ext_reg_status(ExtState& ext, Registry& reg, vault::Vault& vault, db::Db& db) {
    // Done before the lock is taken, since registry_keys_read is handed the Db itself.
    const auto keys = registry_keys_read(vault, db, ext.builtin_keys);
    auto conn = db.lock();
    ext_tables_ensure(*conn);
    return ext_reg_status_body(*conn, keys, reg_now(reg));
}

}  // namespace ovik::extensions
