#pragma once
// The fifteen guest routes under /mp/. Every route but the join reads its request first (its
// refusals come before anything else), then takes its seat: the host lock and the guest its
// bearer token names (seat_of, the one check of a guest's secret), then works under that
// lock. The waiting ones (draft, text) and the picture ones are coroutines that release the
// lock before they wait or read. The event stream is served by stream.hpp.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/runtime.hpp"
#include "multiplayer/host/guest_request.hpp"
#include "multiplayer/host/host_state.hpp"

namespace ovik::multiplayer {

// A seated guest's request: the host lock, held, and the guest the bearer token names.
struct Seat {
    std::unique_lock<std::mutex> lock;
    std::string guest;
};
// Takes the host lock; the guest the request's bearer names, or nothing (the lock released)
// when no guest is seated by it.
std::optional<Seat> seat_of(HostState& s, const HttpRequest& req);

// What the act, sheet and text routes read from their raw bodies.
struct ActBody {
    Json body;
    std::string offer, key;
};
struct TextBody {
    std::string who;
    Json thread;
    std::size_t length = 0;  // the characters of the last line the user wrote
};
std::variant<ActBody, HttpReply> act_read(const HttpRequest& req);
std::variant<Json, HttpReply> sheet_read(const HttpRequest& req);
std::variant<TextBody, HttpReply> text_read(const HttpRequest& req);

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
// The seated routes' work, given what was read and the seat.
HttpReply route_turn(HostState& s, TurnBody body, Seat seat);
HttpReply route_persona(HostState& s, Persona persona, Seat seat);
HttpReply route_leave(HostState& s, Seat seat);
core::Task<HttpReply> route_avatar(std::shared_ptr<HostState> s, std::string id, Seat seat);
core::Task<HttpReply> route_image(std::shared_ptr<HostState> s, std::string key, Seat seat);
HttpReply route_cards(HostState& s, Seat seat);
core::Task<HttpReply> route_draft(std::shared_ptr<HostState> s, DraftBody body, Seat seat);
HttpReply route_act(HostState& s, ActBody body, Seat seat);
HttpReply route_sheet(HostState& s, Json body, Seat seat);
HttpReply route_say(HostState& s, SayBody body, Seat seat);
HttpReply route_vote(HostState& s, VoteBody body, Seat seat);
core::Task<HttpReply> route_text(std::shared_ptr<HostState> s, TextBody body, Seat seat);
HttpReply route_typing(const std::shared_ptr<HostState>& s, TypingBody body, Seat seat);

// Every route but the stream. Unknown paths and methods: 404 with an empty body.
core::Task<HttpReply> route_request(std::shared_ptr<HostState> s, HttpRequest req);

// Shared replies.
HttpReply ok_reply(unsigned status = 200);
HttpReply repeat_reply(unsigned status = 202);
HttpReply gone_reply();

}  // namespace ovik::multiplayer
