#pragma once
// The fifteen guest routes under /mp/. Each handler takes the host lock itself; the waiting
// ones (join, draft, text) and the picture ones are coroutines that hold no lock while they
// wait or read. The event stream is served by stream.hpp.
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "multiplayer/guest_request.hpp"
#include "multiplayer/host_state.hpp"

namespace ovik::multiplayer {

enum class Route {
    None, Join, Stream, Turn, Persona, Leave, Avatar, Image, Cards, Draft, Act, Sheet, Say, Vote, Text, Typing
};

// The route of a method and path; None (404, empty body) for an unknown path or another method.
Route route_of(std::string_view method, std::string_view path);
// Whether the route's body is JSON by the JSON body rule (refused as plain text).
bool json_route(Route r);

core::Task<HttpReply> route_join(std::shared_ptr<HostState> s, GuestRequest req);
HttpReply route_turn(HostState& s, const GuestRequest& req);
HttpReply route_persona(HostState& s, const GuestRequest& req);
HttpReply route_leave(HostState& s, const GuestRequest& req);
core::Task<HttpReply> route_avatar(std::shared_ptr<HostState> s, GuestRequest req);
core::Task<HttpReply> route_image(std::shared_ptr<HostState> s, GuestRequest req);
HttpReply route_cards(HostState& s, const GuestRequest& req);
core::Task<HttpReply> route_draft(std::shared_ptr<HostState> s, GuestRequest req);
HttpReply route_act(HostState& s, const GuestRequest& req);
HttpReply route_sheet(HostState& s, const GuestRequest& req);
HttpReply route_say(HostState& s, const GuestRequest& req);
HttpReply route_vote(HostState& s, const GuestRequest& req);
core::Task<HttpReply> route_text(std::shared_ptr<HostState> s, GuestRequest req);
HttpReply route_typing(const std::shared_ptr<HostState>& s, const GuestRequest& req);

// Every route but the stream. Unknown paths and methods: 404 with an empty body.
core::Task<HttpReply> route_request(std::shared_ptr<HostState> s, GuestRequest req);

// Shared replies.
HttpReply ok_reply(unsigned status = 200);
HttpReply repeat_reply(unsigned status = 202);
HttpReply gone_reply();

}  // namespace ovik::multiplayer
