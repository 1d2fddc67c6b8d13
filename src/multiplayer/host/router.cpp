#include <array>
#include <span>
#include <utility>

#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

namespace {

constexpr std::array<RouteRow, 15> kRoutes{{
    {"/mp/join", "POST", Route::Join},       {"/mp/stream", "GET", Route::Stream},
    {"/mp/turn", "POST", Route::Turn},       {"/mp/persona", "POST", Route::Persona},
    {"/mp/leave", "POST", Route::Leave},     {"/mp/avatar", "GET", Route::Avatar},
    {"/mp/image", "GET", Route::Image},      {"/mp/cards", "GET", Route::Cards},
    {"/mp/draft", "POST", Route::Draft},     {"/mp/act", "POST", Route::Act},
    {"/mp/sheet", "POST", Route::Sheet},     {"/mp/say", "POST", Route::Say},
    {"/mp/vote", "POST", Route::Vote},       {"/mp/text", "POST", Route::Text},
    {"/mp/typing", "POST", Route::Typing},
}};

}  // namespace

std::span<const RouteRow> route_rows() { return kRoutes; }

Route route_of(std::string_view method, std::string_view path) {
    for (const auto& row : kRoutes)
        if (row.path == path) return row.method == method ? row.route : Route::None;
    return Route::None;
}

bool json_route(Route r) {
    return r == Route::Turn || r == Route::Typing || r == Route::Say || r == Route::Vote || r == Route::Persona ||
           r == Route::Draft;
}

HttpReply ok_reply(unsigned status) {
    return remote::json_status_reply(status, remote::no_store_headers(), Json{{"ok", true}});
}

HttpReply repeat_reply(unsigned status) {
    return remote::json_status_reply(status, remote::no_store_headers(), Json{{"ok", true}, {"repeat", true}});
}

HttpReply gone_reply() { return remote::error_reply(401, "gone"); }

core::Task<HttpReply> route_request(std::shared_ptr<HostState> s, HttpRequest req) {
    switch (route_of(req.method, req.path)) {
        case Route::Join: {
            auto task = route_join(std::move(s), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Turn: co_return route_turn(*s, req);
        case Route::Persona: co_return route_persona(*s, req);
        case Route::Leave: co_return route_leave(*s, req);
        case Route::Avatar: {
            auto task = route_avatar(std::move(s), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Image: {
            auto task = route_image(std::move(s), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Cards: co_return route_cards(*s, req);
        case Route::Draft: {
            auto task = route_draft(std::move(s), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Act: co_return route_act(*s, req);
        case Route::Sheet: co_return route_sheet(*s, req);
        case Route::Say: co_return route_say(*s, req);
        case Route::Vote: co_return route_vote(*s, req);
        case Route::Text: {
            auto task = route_text(std::move(s), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Typing: co_return route_typing(s, req);
        case Route::Stream:
        case Route::None: break;
    }
    HttpReply none;
    none.status = 404;
    co_return none;
}

}  // namespace ovik::multiplayer
