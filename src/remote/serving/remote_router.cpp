/*
 * Builds the phone server's route table and its server-wide answers. remote_routes turns one
 * shared RouterState into ordered rows, and serve_remote hands these to the serving core together
 * with the options that remote_serve_rules fills. A handler is wrapped by at_once when it answers
 * straight from the shared state, or by awaited when it returns a task; both pass the reply
 * through header_checked. Handlers own a reference to the state, so it lives as long as the table
 * does. Row order matters, because the last row matches every path.
 */
#include "remote/serving/remote_router.hpp"

#include <string_view>

#include "remote/views/card_fetch.hpp"
#include "remote/views/card_view.hpp"
#include "remote/leases.hpp"
#include "remote/views/library_views.hpp"
#include "remote/provider/provider_proxy.hpp"
#include "remote/relay/relay.hpp"
#include "remote/serving/sessions.hpp"
#include "remote/relay/speech_relay.hpp"
#include "remote/serving/static_ui.hpp"
#include "remote/views/vode_actions.hpp"
#include "remote/views/vode_view.hpp"

namespace ovik::remote {

namespace {

using RouterPtr = std::shared_ptr<RouterState>;

// Every routed reply is header-checked before the server's own touches.
core::Task<HttpReply> header_checked_of(core::Task<HttpReply> task) { co_return header_checked(co_await std::move(task)); }

using AtOnce = HttpReply (*)(RemoteShared&, const HttpRequest&);

// Takes the state and the request by value: a coroutine keeps its parameters in its own frame, so
// both stay valid after the handler call that made the task has returned.
core::Task<HttpReply> answered_at_once(RouterPtr state, AtOnce answer, HttpRequest req) {
    co_return header_checked(answer(*state->shared, req));
}

// A handler that answers at once from the shared state.
core::HttpHandler at_once(const RouterPtr& state, AtOnce answer) {
    // Capturing the shared_ptr by copy is what keeps RouterState alive for the table's lifetime.
    return [state, answer](HttpRequest req) { return answered_at_once(state, answer, std::move(req)); };
}

// A handler whose reply takes a while: `start` begins it from the router's state.
template <class Start>
core::HttpHandler awaited(const RouterPtr& state, Start start) {
    // `start` runs during the handler call, and the task it returns is awaited afterwards. It gets
    // a plain reference to the state this closure owns, so a `start` that is itself a coroutine
    // would not keep the state alive; the lambdas below just read members and pass them on.
    return [state, start](HttpRequest req) { return header_checked_of(start(*state, std::move(req))); };
}

// Serves two kinds of row: the catch-all at the end of the table and rows whose handler was not
// built.
core::Task<HttpReply> app_page(const RouterState& st, HttpRequest req) {
    return remote_ui_fallback(*st.rt, st.shared->env.assets, std::move(req));
}

// The result of fixed_file is dereferenced without a test, so use this handler only for paths that
// fixed_file knows. Adding a name to the list in remote_routes means adding it there too.
core::Task<HttpReply> fixed_file_reply(HttpRequest req) { co_return header_checked(*fixed_file(req.path)); }

core::Task<HttpReply> stream_head_reply(HttpRequest) { co_return header_checked(stream_head()); }

// The context is new for each request, but relay_buffers is the one set owned by the state, so
// fetch, resume and release all work on the same buffers.
ProxyContext proxy_of(const RouterState& st) { return {st.rt, st.http, st.shared, st.relay_buffers, st.relay}; }

// provider_release_route returns a finished reply rather than a task; this wrapper gives it the
// shape awaited expects.
core::Task<HttpReply> provider_released(ProxyContext ctx, HttpRequest req) { co_return provider_release_route(std::move(ctx), req); }

}  // namespace

// Shared by the HEAD reply and the live stream. serve_stream takes just the headers and sends its
// own status 200, so whatever a live stream needs in its head must be a header set here, the
// security headers included.
HttpReply stream_head() {
    HttpReply r;
    r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-store, private"}, {"pragma", "no-cache"}};
    remote_security_headers(r);
    return r;
}

// Fields a row leaves out keep their defaults. Put new rows above the catch-all.
std::vector<core::HttpRoute> remote_routes(std::shared_ptr<RouterState> state, core::HttpStreamHandler live_stream) {
    using core::PathMatch;
    // One guard copied into many rows. Letting a request through also pushes the device's unlock
    // end forward, so guarded requests count as use.
    const core::HttpGuard session = session_guard(state->shared);
    const core::HttpHandler to_page = awaited(state, app_page);
    std::vector<core::HttpRoute> rows;
    // A row whose handler this server was built without answers as the page does, unchecked.
    auto add = [&](core::HttpRoute row, bool built = true) {
        // The replacement keeps method, path and match but drops the input check, guard and
        // stream. With no HTTP engine, for example, POST /api/card-fetch still has its own row,
        // but that row leads to to_page instead of dereferencing a null engine.
        if (!built) row = {.method = row.method, .path = row.path, .match = row.match, .handler = to_page};
        rows.push_back(std::move(row));
    };
    // Both flags are read once, while the table is built; changing the state's pointers later does
    // not switch a row on or off.
    const bool pictures = state->pictures.images != nullptr;
    const bool fetches = state->http != nullptr;

    // The rows before /api/vode carry no guard because a browser without an unlock has to reach
    // them. A new phone calls /api/session for its cookie, then /api/pin, which refuses a browser
    // without a record, and only then passes the guard.
    add({.method = "GET", .path = "/api/session", .handler = at_once(state, session_route)});
    add({.method = "POST", .path = "/api/pin", .handler = awaited(state, [](const RouterState& st, HttpRequest req) {
             return pin_route(*st.rt, st.shared, std::move(req));
         })});
    add({.method = "POST", .path = "/api/lock", .handler = at_once(state, lock_route)});
    add({.method = "POST", .path = "/api/logout", .handler = at_once(state, logout_route)});
    add({.method = "GET", .path = "/api/state", .handler = at_once(state, state_route)});
    add({.method = "GET", .path = "/api/vode", .guard = session, .handler = at_once(state, vode_route)});
    // The server serves GET itself; HEAD gets the stream's head alone.
    add({.method = "GET", .path = "/api/vode/stream", .guard = session, .handler = stream_head_reply, .stream = live_stream});
    add({.method = "POST", .path = "/api/vode/send", .input = vode_send_input, .guard = session, .handler = at_once(state, vode_send_route)});
    add({.method = "POST", .path = "/api/vode/action", .input = vode_action_input, .guard = session, .handler = at_once(state, vode_action_route)});
    add({.method = "POST", .path = "/api/rpc", .guard = session, .handler = awaited(state, [](const RouterState& st, HttpRequest req) {
             return rpc_route(*st.rt, st.shared, std::move(req), st.relay);
         })});
    add({.method = "POST", .path = "/api/lease/take", .input = utf8_body_input, .guard = session, .handler = at_once(state, lease_take_route)});
    add({.method = "POST", .path = "/api/lease/release", .guard = session, .handler = at_once(state, lease_release_route)});
    // The library rows have no built flag: st.db goes on as a pointer, null included, and the
    // route has to deal with that.
    add({.method = "GET", .path = "/api/library", .input = library_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return library_route(*st.rt, st.db, st.shared, std::move(req)); })});
    add({.method = "GET", .path = "/api/card", .input = query_input({"id"}, "id"), .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return card_route(st.shared, std::move(req), st.relay.card); })});
    // This row and the next two read st.pictures, hence the shared `pictures` flag.
    add({.method = "GET", .path = "/api/img/", .match = PathMatch::Segment, .input = img_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return img_route(*st.rt, st.pictures, st.shared, std::move(req)); })},
        pictures);
    add({.method = "GET", .path = "/api/image", .input = query_input({"key"}, "key"), .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return image_route(*st.rt, st.pictures, st.shared, std::move(req)); })},
        pictures);
    add({.method = "GET", .path = "/api/avatar", .input = query_input({"card"}, "card"), .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return avatar_route(*st.rt, st.pictures, st.shared, std::move(req)); })},
        pictures);
    add({.method = "POST", .path = "/api/open", .input = open_input, .guard = session, .handler = at_once(state, open_route)});
    add({.method = "POST", .path = "/api/card-fetch", .input = utf8_body_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return card_fetch_route(*st.http, st.site_api, st.shared, std::move(req)); })},
        fetches);
    add({.method = "POST", .path = "/api/tts", .input = utf8_body_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return tts_relay_handler(st.shared, std::move(req), st.relay.speech); })});
    add({.method = "POST", .path = "/api/provider-fetch", .input = utf8_body_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return provider_fetch_route(proxy_of(st), std::move(req)); })},
        fetches);
    add({.method = "POST", .path = "/api/provider-fetch/resume", .input = utf8_body_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return provider_resume_route(proxy_of(st), std::move(req)); })},
        fetches);
    add({.method = "POST", .path = "/api/provider-fetch/release", .input = utf8_body_input, .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return provider_released(proxy_of(st), std::move(req)); })},
        fetches);
    add({.method = "GET", .path = "/api/folders", .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return folders_route(*st.rt, st.db, st.shared, std::move(req)); })});
    add({.method = "GET", .path = "/api/chats", .input = query_input({"card"}, "card"), .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return chats_route(*st.rt, st.db, st.shared, std::move(req)); })});
    add({.method = "GET", .path = "/api/recent", .guard = session,
         .handler = awaited(state, [](const RouterState& st, HttpRequest req) { return recent_route(*st.rt, st.db, st.shared, std::move(req)); })});
    const core::HttpHandler ui = awaited(state, [](const RouterState& st, HttpRequest req) {
        return remote_static_ui(*st.rt, st.shared->env.assets, std::move(req));
    });
    add({.method = "GET", .path = "/", .handler = ui});
    // Needed beside the "/app/" prefix row, since "/app" without the slash does not begin with
    // that prefix.
    add({.method = "GET", .path = "/app", .handler = ui});
    add({.method = "GET", .path = "/app/", .match = PathMatch::Prefix, .handler = ui});
    add({.method = "GET", .path = "/assets/", .match = PathMatch::Prefix, .handler = ui});
    // Without their own rows these paths would fall through to the catch-all and be answered as
    // the app's page.
    for (const char* file : {"/placeholder.webp", "/manifest.webmanifest", "/icon.png", "/icon-64.png", "/logo.webp"})
        add({.method = "GET", .path = file, .handler = fixed_file_reply});
    // Anything else is the app's page for GET.
    add({.method = "GET", .path = "/", .match = PathMatch::Prefix, .handler = to_page});
    return rows;
}

// Sets only the fields below, so serve_remote can fill in its timeouts and admission limits on the
// same options first.
void remote_serve_rules(core::HttpServeOptions& o) {
    o.limits.body = kRemoteBodyLimit;
    // Tied to the body limit so that both move together: 8 MiB gives 16 MiB here.
    o.drain_most = 2 * kRemoteBodyLimit;
    // The table has no HEAD rows, so HEAD requests, including the one stream_head_reply exists
    // for, depend on this.
    o.get_answers_head = true;
    // HTTP requires a 405 to list the allowed methods; the server passes that list in as `allow`.
    o.wrong_method = [](const HttpRequest&, const std::string& allow) {
        HttpReply reply = plain_reply(405, "Method Not Allowed");
        reply.headers.emplace_back("allow", allow);
        return reply;
    };
    o.too_long = [](const HttpRequest&) { return plain_reply(413, "length limit exceeded"); };
    // Covers replies no route handler made, such as the 405 and 413 above, so handlers need not
    // add these headers themselves.
    o.finish = [](HttpReply& reply) { remote_security_headers(reply); };
}

}  // namespace ovik::remote
