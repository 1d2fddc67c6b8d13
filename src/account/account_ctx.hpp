#pragma once
// What an account operation works with: the runtime (its blocking pool for the settings store
// and key derivations), the HTTP engine, the vault's key slot and database, the session state
// and the account service's addresses. Plain references: the application's state outlives
// every task started on its runtime.
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "account/qel_session.hpp"
#include "core/endpoints.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace ovik::account {

struct AccountCtx {
    core::Runtime& rt;
    core::HttpEngine& http;
    vault::Vault& vault;
    db::Db& db;
    QelSession& session;
    core::AccountService service;

    std::int64_t now_ms() const { return session.now_ms(); }
};

// Waits `d` on a timer of the calling coroutine's executor; false when the runtime stopped.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
inline core::Task<bool> pause_for(core::Runtime& rt, std::chrono::milliseconds d) {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, d);
    core::CancelOnStop on_stop(rt.stop_token(), timer->get_executor(), [timer] { timer->cancel(); });
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec && !rt.stopping();
}

}  // namespace ovik::account
