#pragma once
// A hosted table without a server: a host state on a real runtime, a recording event sink and
// a hand-moved clock, and helpers to seat guests and send them through the routes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_engine.hpp"
#include "core/http_routing.hpp"
#include "core/runtime.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/host_state.hpp"
#include "multiplayer/host/routes.hpp"
#include "multiplayer/host/secrets.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_shell.hpp"

namespace ovik::test {

using namespace std::chrono_literals;
using multiplayer::Json;

class MpTable : public ::testing::Test {
protected:
    MpTable() : clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) { reset(); }
    ~MpTable() override {
        release();
        // Routes spawned on the loop directly are not the runtime's tracked work: let them end.
        for (auto& done : started)
            if (done.valid()) done.wait_for(2s);
        rt.shutdown();
    }
    // Waiting requests end (their channels close) before the table goes or the runtime drains.
    void release() {
        if (!s) return;
        std::lock_guard lock(s->mu);
        s->stopped = true;
        s->join_waiters.clear();
        s->drafts.clear();
        s->texts.clear();
    }

    void reset(unsigned seats = 7) {
        release();
        multiplayer::HostEnv env;
        env.runtime = &rt;
        env.events = &shell;
        env.clock = &clock;
        env.timeouts = timeouts;
        env.pictures = pictures;
        s = std::make_shared<multiplayer::HostState>(env, std::vector<multiplayer::Guest>{}, std::vector<multiplayer::Invite>{}, seats);
    }

    // Seats a guest directly; its token.
    std::string seat(const std::string& id, const std::string& name = "Ana") {
        std::string token = "token-" + id;
        std::lock_guard lock(s->mu);
        s->guests.push_back({id, multiplayer::secret_hash(token), {name, "", "", {}, ""}});
        return token;
    }
    void online(const std::string& id, unsigned n = 1) {
        std::lock_guard lock(s->mu);
        s->streams[id] = n;
    }
    void open_gate(std::vector<std::string> ids) {
        multiplayer::Table t;
        t.open = std::move(ids);
        multiplayer::host_table(*s, t, std::nullopt);
    }

    static core::HttpRequest req(const std::string& method, const std::string& path, const std::string& token,
                                         std::string body = {}, bool json = true) {
        core::HttpRequest r;
        r.method = method;
        r.path = path;
        auto q = r.path.find('?');
        if (q != std::string::npos) {
            r.query = r.path.substr(q + 1);
            r.path.resize(q);
        }
        if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
        if (json) r.headers.emplace_back("content-type", "application/json");
        r.body = std::move(body);
        return r;
    }

    // The server's rows and its own answers, as its connections see them.
    std::shared_ptr<const core::HttpServerCore> server() {
        core::HttpServeOptions o;
        multiplayer::mp_serve_rules(o);
        return std::make_shared<core::HttpServerCore>(rt, std::move(o), multiplayer::mp_routes(s));
    }
    // One request answered as a connection answers it, without one: the server's refusals,
    // then the row's handler.
    static core::Task<core::HttpReply> answered(std::shared_ptr<const core::HttpServerCore> server, core::HttpRequest req) {
        auto [refusal, row] = core::judge_request(*server, req);
        if (refusal) co_return std::move(*refusal);
        auto task = row->handler(std::move(req));
        co_return co_await std::move(task);
    }

    // Runs a route to its reply on the runtime.
    core::HttpReply call(core::HttpRequest r, std::chrono::seconds limit = 10s) {
        auto f = boost::asio::co_spawn(rt.io_executor(), answered(server(), std::move(r)), boost::asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("route did not answer");
        return f.get();
    }
    std::future<core::HttpReply> start(core::HttpRequest r) {
        auto reply = std::make_shared<std::promise<core::HttpReply>>();
        auto done = std::make_shared<std::promise<void>>();
        started.push_back(done->get_future());
        boost::asio::co_spawn(rt.io_executor(),
                              [](std::shared_ptr<const core::HttpServerCore> rows, core::HttpRequest rq,
                                 std::shared_ptr<std::promise<core::HttpReply>> out,
                                 std::shared_ptr<std::promise<void>> fin) -> core::Task<void> {
                                  auto route = answered(std::move(rows), std::move(rq));
                                  out->set_value(co_await std::move(route));
                                  fin->set_value();
                              }(server(), std::move(r), reply, done),
                              boost::asio::detached);
        return reply->get_future();
    }
    std::vector<std::future<void>> started;
    static Json body(const core::HttpReply& r) { return Json::parse(r.body); }
    static std::string word(const core::HttpReply& r) {
        auto j = Json::parse(r.body);
        return j.contains("error") ? j["error"].get<std::string>() : "";
    }
    static std::string header(const core::HttpReply& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "";
    }
    std::uint64_t clock_secs() const { return core::unix_secs(clock.now()); }
    // The route run until it answers or `gone_after` passes, when the request is dropped as
    // the server drops it for a closed connection; nothing then.
    std::optional<core::HttpReply> call_until_gone(core::HttpRequest r, std::chrono::milliseconds gone_after) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto run = [](std::shared_ptr<const core::HttpServerCore> rows, core::HttpRequest rq,
                      std::chrono::milliseconds after) -> core::Task<std::optional<core::HttpReply>> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
            auto route = answered(std::move(rows), std::move(rq));
            auto got = co_await (std::move(route) || timer.async_wait(boost::asio::use_awaitable));
            if (got.index() == 0) co_return std::get<0>(std::move(got));
            co_return std::nullopt;
        };
        auto f = boost::asio::co_spawn(rt.io_executor(), run(server(), std::move(r), gone_after), boost::asio::use_future);
        return f.get();
    }
    int events(const std::string& name) const { return shell.count(name); }
    Json last(const std::string& name) const {
        Json out;
        for (const auto& [n, p] : shell.events())
            if (n == name) out = p;
        return out;
    }

    core::Runtime rt{core::RuntimeOptions{1, 2}};
    core::HttpEngine http{rt};
    RecordingShell shell;
    ManualClock clock;
    multiplayer::HostTimeouts timeouts;
    multiplayer::PictureReaders pictures;
    std::shared_ptr<multiplayer::HostState> s;
};

// Waits until `pred` holds (the routes' work lands on other threads).
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace ovik::test
