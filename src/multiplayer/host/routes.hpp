#pragma once
// The fifteen guest routes under /mp/. Each handler takes the host lock itself; the waiting
// ones (join, draft, text) and the picture ones are coroutines that hold no lock while they
// wait or read. The event stream is served by stream.hpp.
#include <memory>
#include <span>
#include <string>

#include "core/runtime.hpp"
#include "multiplayer/host/guest_request.hpp"
#include "multiplayer/host/host_state.hpp"

namespace ovik::multiplayer {

enum class Route {
    None, Join, Stream, Turn, Persona, Leave, Avatar, Image, Cards, Draft, Act, Sheet, Say, Vote, Text, Typing
};

struct RouteRow {
    std::string_view path;
    std::string_view method;
    Route route;
};
// Every route's path and method, in the order they are matched.
std::span<const RouteRow> route_rows();

// The route of a method and path; None (404, empty body) for an unknown path or another method.
Route route_of(std::string_view method, std::string_view path);
// Whether the route's body is JSON by the JSON body rule (refused as plain text).
bool json_route(Route r);

core::Task<HttpReply> route_join(std::shared_ptr<HostState> s, HttpRequest req);
HttpReply route_turn(HostState& s, const HttpRequest& req);
HttpReply route_persona(HostState& s, const HttpRequest& req);
HttpReply route_leave(HostState& s, const HttpRequest& req);
core::Task<HttpReply> route_avatar(std::shared_ptr<HostState> s, HttpRequest req);
core::Task<HttpReply> route_image(std::shared_ptr<HostState> s, HttpRequest req);
HttpReply route_cards(HostState& s, const HttpRequest& req);
core::Task<HttpReply> route_draft(std::shared_ptr<HostState> s, HttpRequest req);
HttpReply route_act(HostState& s, const HttpRequest& req);
HttpReply route_sheet(HostState& s, const HttpRequest& req);
HttpReply route_say(HostState& s, const HttpRequest& req);
HttpReply route_vote(HostState& s, const HttpRequest& req);
core::Task<HttpReply> route_text(std::shared_ptr<HostState> s, HttpRequest req);
HttpReply route_typing(const std::shared_ptr<HostState>& s, const HttpRequest& req);

// Every route but the stream. Unknown paths and methods: 404 with an empty body.
core::Task<HttpReply> route_request(std::shared_ptr<HostState> s, HttpRequest req);

// Shared replies.
HttpReply ok_reply(unsigned status = 200);
HttpReply repeat_reply(unsigned status = 202);
HttpReply gone_reply();

}  // namespace ovik::multiplayer
