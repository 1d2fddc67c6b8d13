#pragma once
// What the account tests share: a runtime with its HTTP engine, a real vault library (keyed
// SQLCipher file), the session state on a clock the test moves, and the loopback account
// service. Operations run as coroutines on the runtime's loop; call() waits for one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account/account_ctx.hpp"
#include "account/browser_link.hpp"
#include "account/handoff.hpp"
#include "core/http_engine.hpp"
#include "core/runtime.hpp"
#include "fakes/account_service.hpp"
#include "fakes/browser.hpp"
#include "fakes/companion_site.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_folder.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/manual_clock.hpp"

namespace ovik::test {

struct AccountBench {
    core::Runtime rt;
    core::HttpEngine http{rt};
    CardLibrary lib;
    account::QelSession session;
    fakes::FakeAccountService svc;
    ManualClock clock{std::chrono::system_clock::now()};

    AccountBench() {
        session.clock = &clock;
        session.background_wait = std::chrono::milliseconds(50);
        svc.add_account("ada@example.org", "correct horse", "plus");
    }
    ~AccountBench() { rt.shutdown(); }

    // The account service this device talks to (another bench's, for a second device).
    std::optional<core::AccountService> service;
    account::AccountCtx ctx() { return {rt, http, lib.v.vault, lib.db, session, service.value_or(svc.endpoints())}; }

    template <class R, class... P, class... A>
    R call(core::Task<R> (*op)(account::AccountCtx, P...), A&&... args) {
        auto task = [](AccountBench* self, core::Task<R> (*op)(account::AccountCtx, P...), std::decay_t<P>... a) -> core::Task<R> {
            account::AccountCtx c = self->ctx();
            auto t = op(c, std::move(a)...);
            co_return co_await std::move(t);
        }(this, op, P(std::forward<A>(args))...);
        return boost::asio::co_spawn(rt.io_executor(), std::move(task), boost::asio::use_future).get();
    }

    // Runs a task made by the caller and waits for its answer.
    template <class T>
    T wait(core::Task<T> task) {
        return boost::asio::co_spawn(rt.io_executor(), std::move(task), boost::asio::use_future).get();
    }

    std::int64_t now_ms() const { return session.now_ms(); }
};

// The same with the browser hand-off: a shell whose opener hands the link to the fake
// browser, the hand-off state in a folder of its own, and the companion site.
struct FlowBench : AccountBench {
    TempFolder home;
    account::HandoffState handoff{std::filesystem::path(home.path()) / "data"};
    RecordingShell shell;
    fakes::FakeBrowser browser;
    fakes::FakeCompanionSite site;

    FlowBench() {
        handoff.clock = &clock;
        shell.opener = [this](const std::string& url) { browser.open(url); };
    }
    ~FlowBench() { browser.wait(); }
    account::LinkRun run() { return account::LinkRun{rt, http, shell, handoff}; }

    template <class R>
    R call_flow(core::Task<R> (*op)(account::AccountCtx, account::LinkRun)) {
        auto task = [](FlowBench* self, core::Task<R> (*op)(account::AccountCtx, account::LinkRun)) -> core::Task<R> {
            account::AccountCtx c = self->ctx();
            auto t = op(c, self->run());
            co_return co_await std::move(t);
        }(this, op);
        return wait(std::move(task));
    }
    std::string link(const std::string& purpose) {
        auto t = account::ovik_link_via_browser(run(), site.server().base_url() + "//", site.api_base(), purpose);
        return wait(std::move(t));
    }
    std::filesystem::path file() const { return *handoff.file_path(); }
    std::string link_url() const {
        for (const auto& [name, payload] : shell.events())
            if (name == "ovik-link-url") return payload.get<std::string>();
        return {};
    }
};

// What `f` throws, or "<no error>".
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace ovik::test
