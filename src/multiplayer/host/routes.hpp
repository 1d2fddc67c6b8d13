#pragma once
// The fifteen guest routes under /mp/, one row each with its own handler. Every row but the
// join reads its request first (its refusals come before anything else), then passes the seat
// guard: the host lock and the guest its bearer token names (seat_of, the one check of a
// guest's secret), handed to the row's work, which runs under that lock. The waiting ones
// (draft, text) and the picture ones are coroutines that release the lock before they wait or
// read. The event stream's own work is stream.hpp's.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/http_serve.hpp"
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
// The seat guard of every row but the join: the seat, handed on to the row's work, or the
// "gone" refusal in its place.
std::variant<Seat, HttpReply> seat_guard(HostState& s, const HttpRequest& req);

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

// Every guest row, in the order they are matched, each with its own handler.
std::vector<core::HttpRoute> mp_routes(std::shared_ptr<HostState> host);
// The server's own answers: the body limit, and 404 with an empty body for an unknown path
// or another method.
void mp_serve_rules(core::HttpServeOptions& options);

// Shared replies.
HttpReply ok_reply(unsigned status = 200);
HttpReply repeat_reply(unsigned status = 202);
HttpReply gone_reply();

}  // namespace ovik::multiplayer
