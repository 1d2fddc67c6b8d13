/*
 * Binds a loopback socket and serves the API's two routes on the runtime's HTTP server. A request
 * meets the gate first; a report then passes its header checks, has its body read and is parked in
 * PendingRequests under an id. The page is told that id, takes the body and replies through its
 * commands, which wakes the suspended coroutine. Token, port and callbacks sit in one const state
 * object that the guard and the report handler share.
 */
#include "models/local_api/local_api_listener.hpp"

#include <iostream>


namespace ovik::models {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A report whose body has been read: the page is told and its answer awaited.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): pending outlives the listener's connections
core::Task<core::HttpReply> report(std::shared_ptr<const LocalApiServerState> state, PendingRequests& pending, LocalApiTimes times,
                                   core::HttpRequest req) {
    const std::string content_type = req.header("content-type").value_or("");
    std::vector<std::uint8_t> body(req.body.begin(), req.body.end());
    req.body.clear();
    // clear() alone may keep the buffer, and the request lives on in this coroutine for the whole
    // wait, holding a second copy of a possibly large body.
    req.body.shrink_to_fit();

    auto waiting = std::make_shared<PendingAnswer>(co_await asio::this_coro::executor);
    // Registered before the announcement, so the page can take the body as soon as it hears the
    // id.
    const std::string id = pending.add(std::move(body), waiting);
    try {
        // The event carries only the content type and the id; the body stays in `pending` until it
        // is taken.
        state->announce({{"contentType", content_type}, {"req", id}});
    } catch (const std::exception& e) {
        // The request then ends unanswered.
        std::cerr << "[local api] the page was not told of a report: " << e.what() << "\n";
    }
    auto wait = waiting->wait(times.answer_wait);
    auto answer = co_await std::move(wait);
    // Removed on both outcomes, so a report that timed out does not stay behind with its body.
    pending.remove(id);
    if (!answer) co_return local_api_no_answer();
    co_return local_api_answer(answer->status, std::move(answer->body));
}

core::Task<core::HttpReply> status(core::HttpRequest) { co_return local_api_status_response(); }

}  // namespace

std::vector<core::HttpRoute> local_api_rows(std::shared_ptr<const LocalApiServerState> state, PendingRequests& pending,
                                            LocalApiTimes times) {
    std::vector<core::HttpRoute> rows;
    rows.push_back({.method = "GET", .path = "/v1/status", .reads_body = false, .handler = status});
    rows.push_back({.method = "POST",
                    .path = "/v1/bug-reports",
                    .guard = [limit = state->body_limit](const core::HttpRequest& req) { return local_api_report_checks(req, limit); },
                    // Waits for the page; the listener's stop ends the wait.
                    .waits = true,
                    .handler = [state, &pending, times](core::HttpRequest req) {
                        // The handler shares ownership of the state but holds `pending` by
                        // reference.
                        return report(state, pending, times, std::move(req));
                    }});
    return rows;
}

std::shared_ptr<LocalApiListener> LocalApiListener::start(core::Runtime& rt, LocalApiServerState state, PendingRequests& pending,
                                                          LocalApiTimes times) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(rt.io_context());
    // IPv4 loopback only, so other machines can't connect, and neither can a local client that
    // uses ::1.
    const tcp::endpoint at(asio::ip::address_v4::loopback(), state.port);
    acceptor.open(at.protocol(), ec);
    // Has to be set before the bind to count; it lets a restarted listener take a port whose old
    // connections are still winding down.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    // The first failing step skips the rest and ends here, whatever its cause; the acceptor closes
    // its socket as it goes out of scope.
    if (ec) return nullptr;

    // `state` is moved from here on, so the options below read `shared`.
    auto shared = std::make_shared<const LocalApiServerState>(std::move(state));
    core::HttpServeOptions o;
    o.listener.name = "local api";
    o.limits.head = 8 * 1024;
    o.limits.body = shared->body_limit;
    o.request_timeout = times.head_wait;
    // The gate and the report's checks see the head before the client may send its body.
    o.body_after_head = true;
    o.body_timeout = times.body_wait;
    // The copied pointer keeps the state alive for as long as the server holds this guard.
    o.guard = [shared](const core::HttpRequest& req) { return local_api_gate(req, *shared); };
    o.not_found = [](const core::HttpRequest&) { return local_api_not_found(); };
    o.wrong_method = [](const core::HttpRequest& req, const std::string&) { return local_api_wrong_method(req); };
    o.too_long = [](const core::HttpRequest&) { return local_api_too_large(); };

    auto handle = core::serve_http(rt, std::move(acceptor), nullptr, std::move(o), local_api_rows(shared, pending, times));
    return std::shared_ptr<LocalApiListener>(new LocalApiListener(rt, std::move(handle)));
}

void LocalApiListener::shutdown() {
    // Only the first call does the work; a later or concurrent one returns at once without waiting
    // for the close.
    if (shut_.exchange(true)) return;
    handle_->shutdown(std::chrono::seconds(0));
    // Once the program stops accepting, the runtime's own stop closes everything.
    if (rt_.accept_token().stop_requested()) return;
    // Blocks until the listening socket is closed, which lets LocalApi::rebind bind the same port
    // straight afterwards.
    handle_->wait_listener_closed();
}

}  // namespace ovik::models
