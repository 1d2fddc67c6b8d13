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

std::optional<Seat> seat_of(HostState& s, const HttpRequest& req) {
    std::unique_lock lock(s.mu);
    auto guest = s.bearer_locked(req.headers);
    if (!guest) return std::nullopt;
    return Seat{std::move(lock), std::move(*guest)};
}

namespace {

// A seated route: its read (whose refusal comes first), its seat (gone without one), then its
// work under the host lock.
template <class Body, class Work>
HttpReply seated(HostState& s, const HttpRequest& req, std::variant<Body, HttpReply> read, Work work) {
    if (auto* refused = std::get_if<HttpReply>(&read)) return std::move(*refused);
    auto seat = seat_of(s, req);
    if (!seat) return gone_reply();
    return work(std::get<Body>(std::move(read)), std::move(*seat));
}

template <class Body, class Work>
core::Task<HttpReply> seated_task(std::shared_ptr<HostState> s, HttpRequest req, std::variant<Body, HttpReply> read, Work work) {
    if (auto* refused = std::get_if<HttpReply>(&read)) co_return std::move(*refused);
    auto seat = seat_of(*s, req);
    if (!seat) co_return gone_reply();
    auto task = work(std::move(s), std::get<Body>(std::move(read)), std::move(*seat));
    co_return co_await std::move(task);
}

using Nothing = std::variant<std::monostate, HttpReply>;

}  // namespace

core::Task<HttpReply> route_request(std::shared_ptr<HostState> s, HttpRequest req) {
    HostState& h = *s;
    switch (route_of(req.method, req.path)) {
        case Route::Join: {
            auto task = route_join(std::move(s), std::move(req));
            co_return co_await std::move(task);
        }
        case Route::Turn:
            co_return seated(h, req, json_body<TurnBody>(req), [&h](TurnBody b, Seat seat) { return route_turn(h, std::move(b), std::move(seat)); });
        case Route::Persona:
            co_return seated(h, req, json_body<Persona>(req), [&h](Persona p, Seat seat) { return route_persona(h, std::move(p), std::move(seat)); });
        case Route::Leave:
            co_return seated(h, req, Nothing(), [&h](std::monostate, Seat seat) { return route_leave(h, std::move(seat)); });
        case Route::Avatar: {
            auto read = query_param(req, "id");
            auto task = seated_task(std::move(s), std::move(req), std::move(read), route_avatar);
            co_return co_await std::move(task);
        }
        case Route::Image: {
            auto read = query_param(req, "key");
            auto task = seated_task(std::move(s), std::move(req), std::move(read), route_image);
            co_return co_await std::move(task);
        }
        case Route::Cards:
            co_return seated(h, req, Nothing(), [&h](std::monostate, Seat seat) { return route_cards(h, std::move(seat)); });
        case Route::Draft: {
            auto read = json_body<DraftBody>(req);
            auto task = seated_task(std::move(s), std::move(req), std::move(read), route_draft);
            co_return co_await std::move(task);
        }
        case Route::Act:
            co_return seated(h, req, act_read(req), [&h](ActBody b, Seat seat) { return route_act(h, std::move(b), std::move(seat)); });
        case Route::Sheet:
            co_return seated(h, req, sheet_read(req), [&h](Json b, Seat seat) { return route_sheet(h, std::move(b), std::move(seat)); });
        case Route::Say:
            co_return seated(h, req, json_body<SayBody>(req), [&h](SayBody b, Seat seat) { return route_say(h, std::move(b), std::move(seat)); });
        case Route::Vote:
            co_return seated(h, req, json_body<VoteBody>(req), [&h](VoteBody b, Seat seat) { return route_vote(h, std::move(b), std::move(seat)); });
        case Route::Text: {
            auto read = text_read(req);
            auto task = seated_task(std::move(s), std::move(req), std::move(read), route_text);
            co_return co_await std::move(task);
        }
        case Route::Typing:
            co_return seated(h, req, json_body<TypingBody>(req),
                             [&s](TypingBody b, Seat seat) { return route_typing(s, std::move(b), std::move(seat)); });
        case Route::Stream:
        case Route::None: break;
    }
    HttpReply none;
    none.status = 404;
    co_return none;
}

}  // namespace ovik::multiplayer
