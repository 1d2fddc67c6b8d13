#pragma once
// The phone server's rows answering one request as its connections do, without one: the
// server's own refusals, the row's input checks and session guard, then its handler and the
// headers every reply carries. For route tests that judge what a phone is told, and in what
// order, without a socket.
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http_routing.hpp"
#include "remote/serving/remote_router.hpp"

namespace ovik::test {

class PhoneRows {
public:
    PhoneRows(core::Runtime& rt, std::shared_ptr<remote::RouterState> state) : rt_(rt) {
        core::HttpServeOptions o;
        remote::remote_serve_rules(o);
        state->rt = &rt;
        server_ = std::make_shared<core::HttpServerCore>(rt, std::move(o), remote::remote_routes(std::move(state), {}));
    }

    core::Task<remote::HttpReply> answer(remote::HttpRequest req) const { return answered(server_, std::move(req)); }
    // On the runtime, waited for from the test's thread.
    remote::HttpReply ask(remote::HttpRequest req) const {
        return boost::asio::co_spawn(rt_.io_executor(), answer(std::move(req)), boost::asio::use_future).get();
    }

private:
    static core::Task<remote::HttpReply> answered(std::shared_ptr<const core::HttpServerCore> server, remote::HttpRequest req) {
        auto [refusal, route] = core::judge_request(*server, req);
        if (refusal) co_return server->finished(std::move(*refusal));
        auto task = route->handler(std::move(req));
        co_return server->finished(co_await std::move(task));
    }

    core::Runtime& rt_;
    std::shared_ptr<const core::HttpServerCore> server_;
};

}  // namespace ovik::test
