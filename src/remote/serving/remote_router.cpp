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

enum class Route { Fallback, Session, Pin, Lock, Logout, State, Vode, Stream, Rpc, LeaseTake, LeaseRelease, StaticUi, Fixed, Library, Folders, Chats, Recent, Send, Action, Card, Open, Img, Image, Avatar, CardFetch, Tts, ProviderFetch, ProviderResume, ProviderRelease };

struct Entry {
    std::string_view path;
    std::string_view method;
    Route route;
};

constexpr Entry kRoutes[] = {
    {"/api/session", "GET", Route::Session},
    {"/api/pin", "POST", Route::Pin},
    {"/api/lock", "POST", Route::Lock},
    {"/api/logout", "POST", Route::Logout},
    {"/api/state", "GET", Route::State},
    {"/api/vode", "GET", Route::Vode},
    {"/api/vode/stream", "GET", Route::Stream},
    {"/api/vode/send", "POST", Route::Send},
    {"/api/vode/action", "POST", Route::Action},
    {"/api/rpc", "POST", Route::Rpc},
    {"/api/lease/take", "POST", Route::LeaseTake},
    {"/api/lease/release", "POST", Route::LeaseRelease},
    {"/api/library", "GET", Route::Library},
    {"/api/card", "GET", Route::Card},
    {"/api/img/{key}", "GET", Route::Img},
    {"/api/image", "GET", Route::Image},
    {"/api/avatar", "GET", Route::Avatar},
    {"/api/open", "POST", Route::Open},
    {"/api/card-fetch", "POST", Route::CardFetch},
    {"/api/tts", "POST", Route::Tts},
    {"/api/provider-fetch", "POST", Route::ProviderFetch},
    {"/api/provider-fetch/resume", "POST", Route::ProviderResume},
    {"/api/provider-fetch/release", "POST", Route::ProviderRelease},
    {"/api/folders", "GET", Route::Folders},
    {"/api/chats", "GET", Route::Chats},
    {"/api/recent", "GET", Route::Recent},
    {"/", "GET", Route::StaticUi},
    {"/app", "GET", Route::StaticUi},
    {"/app/*", "GET", Route::StaticUi},
    {"/assets/*", "GET", Route::StaticUi},
    {"/placeholder.webp", "GET", Route::Fixed},
    {"/manifest.webmanifest", "GET", Route::Fixed},
    {"/icon.png", "GET", Route::Fixed},
    {"/icon-64.png", "GET", Route::Fixed},
    {"/logo.webp", "GET", Route::Fixed},
};

// Whether the route's handler was built on this server; one that was not falls to the page.
bool built(const RouterState& state, Route route) {
    switch (route) {
        case Route::Img:
        case Route::Image:
        case Route::Avatar: return state.pictures.images != nullptr;
        case Route::CardFetch:
        case Route::ProviderFetch:
        case Route::ProviderResume:
        case Route::ProviderRelease: return state.http != nullptr;
        default: return true;
    }
}

core::Task<HttpReply> dispatch(std::shared_ptr<RouterState> state, Route route, HttpRequest req) {
    RemoteShared& s = *state->shared;
    if (!built(*state, route)) route = Route::Fallback;
    switch (route) {
        case Route::Session: co_return session_route(s, req);
        case Route::Pin: {
            auto task = pin_route(*state->rt, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Lock: co_return lock_route(s, req);
        case Route::Logout: co_return logout_route(s, req);
        case Route::State: co_return state_route(s, req);
        case Route::Vode: co_return vode_route(s, req);
        case Route::Stream: {
            // The server serves GET itself; HEAD gets the stream's head alone.
            co_return stream_head();
        }
        case Route::Card: {
            auto task = card_route(state->shared, std::move(req), state->relay.card);
            co_return co_await std::move(task);
        }
        case Route::Img:
        case Route::Image:
        case Route::Avatar: {
            PictureSources src = state->pictures;
            auto task = route == Route::Img     ? img_route(*state->rt, src, state->shared, std::move(req))
                        : route == Route::Image ? image_route(*state->rt, src, state->shared, std::move(req))
                                                : avatar_route(*state->rt, src, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::CardFetch: {
            auto task = card_fetch_route(*state->http, state->site_api, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Tts: {
            auto task = tts_relay_handler(state->shared, std::move(req), state->relay.speech);
            co_return co_await std::move(task);
        }
        case Route::ProviderFetch:
        case Route::ProviderResume:
        case Route::ProviderRelease: {
            ProxyContext ctx{state->rt, state->http, state->shared, state->relay_buffers, state->relay};
            if (route == Route::ProviderRelease) co_return provider_release_route(std::move(ctx), req);
            auto task = route == Route::ProviderFetch ? provider_fetch_route(std::move(ctx), std::move(req))
                                                      : provider_resume_route(std::move(ctx), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Open: co_return open_route(s, req);
        case Route::Send: co_return vode_send_route(s, req);
        case Route::Action: co_return vode_action_route(s, req);
        case Route::Rpc: {
            auto task = rpc_route(*state->rt, state->shared, std::move(req), state->relay);
            co_return co_await std::move(task);
        }
        case Route::LeaseTake: co_return lease_take_route(s, req);
        case Route::LeaseRelease: co_return lease_release_route(s, req);
        case Route::StaticUi: {
            auto task = remote_static_ui(*state->rt, s.env.assets, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Fixed: co_return *fixed_file(req.path);
        case Route::Library: {
            auto task = library_route(*state->rt, state->db, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Folders: {
            auto task = folders_route(*state->rt, state->db, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Chats: {
            auto task = chats_route(*state->rt, state->db, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Recent: {
            auto task = recent_route(*state->rt, state->db, state->shared, std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Fallback: break;
    }
    auto task = remote_ui_fallback(*state->rt, s.env.assets, std::move(req));
    co_return co_await std::move(task);
}

// The row's checks of the request's form, which come before its session guard.
core::HttpGuard input_of(Route route) {
    switch (route) {
        case Route::Library: return library_input;
        case Route::Chats: return query_input({"card"}, "card");
        case Route::Card: return query_input({"id"}, "id");
        case Route::Img: return img_input;
        case Route::Image: return query_input({"key"}, "key");
        case Route::Avatar: return query_input({"card"}, "card");
        case Route::Open: return open_input;
        case Route::Send: return vode_send_input;
        case Route::Action: return vode_action_input;
        case Route::CardFetch:
        case Route::Tts:
        case Route::ProviderFetch:
        case Route::ProviderResume:
        case Route::ProviderRelease:
        case Route::LeaseTake: return utf8_body_input;
        default: return nullptr;
    }
}

// The routes a paired, unlocked phone may use; the others answer anyone.
bool needs_session(Route route) {
    switch (route) {
        case Route::Fallback:
        case Route::Session:
        case Route::Pin:
        case Route::Lock:
        case Route::Logout:
        case Route::State:
        case Route::StaticUi:
        case Route::Fixed: return false;
        default: return true;
    }
}

core::Task<HttpReply> routed(std::shared_ptr<RouterState> state, Route route, HttpRequest req) {
    auto task = dispatch(state, route, std::move(req));
    co_return header_checked(co_await std::move(task));
}

}  // namespace

HttpReply stream_head() {
    HttpReply r;
    r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-store, private"}, {"pragma", "no-cache"}};
    remote_security_headers(r);
    return r;
}

std::vector<core::HttpRoute> remote_routes(std::shared_ptr<RouterState> state, core::HttpStreamHandler live_stream) {
    std::vector<core::HttpRoute> rows;
    auto row = [&](std::string_view pattern, std::string_view method, Route route) {
        core::HttpRoute r;
        r.method = std::string(method);
        r.path = std::string(pattern);
        if (pattern.ends_with("/*")) {
            r.match = core::PathMatch::Prefix;
            r.path.pop_back();
        } else if (pattern.ends_with("/{key}")) {
            r.match = core::PathMatch::Segment;
            r.path.resize(r.path.size() - 5);
        }
        if (built(*state, route)) {
            r.input = input_of(route);
            if (needs_session(route)) r.guard = session_guard(state->shared);
        }
        r.handler = [state, route](HttpRequest req) { return routed(state, route, std::move(req)); };
        if (route == Route::Stream) r.stream = live_stream;
        rows.push_back(std::move(r));
    };
    for (const auto& e : kRoutes) row(e.path, e.method, e.route);
    // Anything else is the app's page for GET.
    row("/*", "GET", Route::Fallback);
    return rows;
}

void remote_serve_rules(core::HttpServeOptions& o) {
    o.limits.body = kRemoteBodyLimit;
    o.drain_most = 2 * kRemoteBodyLimit;
    o.get_answers_head = true;
    o.wrong_method = [](const HttpRequest&, const std::string& allow) {
        HttpReply reply = plain_reply(405, "Method Not Allowed");
        reply.headers.emplace_back("allow", allow);
        return reply;
    };
    o.too_long = [](const HttpRequest&) { return plain_reply(413, "length limit exceeded"); };
    o.finish = [](HttpReply& reply) { remote_security_headers(reply); };
}

}  // namespace ovik::remote
