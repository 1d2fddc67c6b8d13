/*
 * Builds the table of guest routes and the fallback answers around it. Most rows go through one
 * path: read the request, find the guest's seat, then run the route's work with both. The seat
 * carries the host lock, so work starts with the state locked and must let go before it waits. The
 * join runs without a seat, and the stream checks its seat itself because it writes its reply
 * piece by piece.
 */
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "multiplayer/host/routes.hpp"
#include "multiplayer/host/stream.hpp"

namespace ovik::multiplayer {

HttpReply ok_reply(unsigned status) {
    return core::json_status_reply(status, core::no_store_headers(), Json{{"ok", true}});
}

// Still says ok, so a client that looks only at that member treats a repeat as a success.
HttpReply repeat_reply(unsigned status) {
    return core::json_status_reply(status, core::no_store_headers(), Json{{"ok", true}, {"repeat", true}});
}

HttpReply gone_reply() { return core::error_reply(401, "gone"); }

// On success the Seat takes the lock with it, so the host stays locked until the Seat is destroyed
// or its lock is moved out. Without a guest the lock is released on return.
std::optional<Seat> seat_of(HostState& s, const HttpRequest& req) {
    std::unique_lock lock(s.mu);
    auto guest = s.bearer_locked(req.headers);
    if (!guest) return std::nullopt;
    return Seat{std::move(lock), std::move(*guest)};
}

// Puts the refusal in the same variant shape as the readers, so callers test both in the same way.
std::variant<Seat, HttpReply> seat_guard(HostState& s, const HttpRequest& req) {
    auto seat = seat_of(s, req);
    if (!seat) return gone_reply();
    return std::move(*seat);
}

namespace {

using HostPtr = std::shared_ptr<HostState>;
using namespace boost::asio::experimental::awaitable_operators;

// For rows that take nothing from the request; the monostate lets them share seated_run with the
// others.
std::variant<std::monostate, HttpReply> nothing_read(const HttpRequest&) { return std::monostate{}; }

// A seated row's run: its read (whose refusal comes first), the seat guard (gone without a
// seat), then its work, handed what the read found and the seat the guard let through. Work
// that answers at once takes the host itself; the rest, which wait or read, the pointer.
template <class Read, class Work>
core::Task<HttpReply> seated_run(HostPtr s, HttpRequest req, Read read, Work work) {
    // Runs before the host is locked, so parsing a body does not hold up others. It also means
    // that a malformed request gets its own refusal even from a peer without a seat.
    auto read_out = read(req);
    using Body = std::variant_alternative_t<0, decltype(read_out)>;
    if (auto* refused = std::get_if<HttpReply>(&read_out)) co_return std::move(*refused);
    auto guarded = seat_guard(*s, req);
    if (auto* refused = std::get_if<HttpReply>(&guarded)) co_return std::move(*refused);
    Body body = std::get<Body>(std::move(read_out));
    Seat seat = std::get<Seat>(std::move(guarded));
    // Chosen by signature when compiled: leave_work takes HostState& and lands here, while
    // route_avatar takes the pointer and returns a task, so it reaches the last branch.
    if constexpr (std::is_invocable_v<Work&, HostState&, Body, Seat>) {
        co_return work(*s, std::move(body), std::move(seat));
    } else if constexpr (std::is_same_v<std::invoke_result_t<Work&, HostPtr, Body, Seat>, HttpReply>) {
        co_return work(s, std::move(body), std::move(seat));
    } else {
        // The seat is moved into the work, so this frame holds no lock while it is suspended;
        // letting go before a wait is then up to the work.
        auto task = work(std::move(s), std::move(body), std::move(seat));
        co_return co_await std::move(task);
    }
}

template <class Read, class Work>
core::HttpHandler seated(const HostPtr& host, Read read, Work work) {
    // Each handler owns a share of the host, so the state outlives any request still running.
    return [host, read, work](HttpRequest req) { return seated_run(host, std::move(req), read, work); };
}

std::variant<std::string, HttpReply> id_read(const HttpRequest& req) { return query_param(req, "id"); }
std::variant<std::string, HttpReply> key_read(const HttpRequest& req) { return query_param(req, "key"); }

// Adapts a route that needs no input to the three-argument form seated_run calls.
HttpReply leave_work(HostState& s, std::monostate, Seat seat) { return route_leave(s, std::move(seat)); }
HttpReply cards_work(HostState& s, std::monostate, Seat seat) { return route_cards(s, std::move(seat)); }

// A body over the limit: the JSON rows refuse it by the JSON body rule (its content type
// first), the others by word.
HttpReply json_too_long(const HttpRequest& req) { return *detail::json_head_refusal(req, true); }

HttpReply word_too_long(const HttpRequest&) { return core::error_reply(413, "too_long"); }

// Fills the plain handler of the stream row with an empty 404; the row's real work is in its
// `stream` member.
core::Task<HttpReply> no_route(HttpRequest) {
    HttpReply none;
    none.status = 404;
    co_return none;
}

// Takes the request without a seat guard, since a joining guest has no seat to show yet.
core::Task<HttpReply> join_run(HostPtr s, HttpRequest req) {
    auto task = route_join(std::move(s), std::move(req));
    co_return co_await std::move(task);
}

// Completes when the peer closes (or sends anything while a reply is awaited).
core::Task<void> serve_stream(HostPtr host, HttpRequest req, std::shared_ptr<core::HttpStreamOut> out) {
    // Refusals go out as ordinary replies, which is possible only until the head is sent. A
    // refused guard has already released the lock, so waiting on the reply is fine.
    auto guarded = seat_guard(*host, req);
    if (auto* refused = std::get_if<HttpReply>(&guarded)) {
        co_await out->reply(std::move(*refused));
        co_return;
    }
    auto opened = stream_open(host, req, std::get<Seat>(std::move(guarded)));
    if (auto* refused = std::get_if<HttpReply>(&opened)) {
        co_await out->reply(std::move(*refused));
        co_return;
    }
    // False ends the stream before its loop starts.
    if (!co_await out->head(200, stream_head().headers)) co_return;
    StreamWrite write = [out](std::string piece) -> core::Task<bool> { co_return co_await out->chunk(std::move(piece)); };
    auto run = stream_run(host, std::get<StreamOpen>(std::move(opened)), write);
    auto gone = out->gone();
    // Whichever side finishes first cancels the other. Index 0 means the stream ended by itself
    // and its body still needs the closing chunk; with index 1 the peer is gone and nothing more
    // is written.
    auto result = co_await (std::move(run) || std::move(gone));
    if (result.index() == 0) co_await out->last();
}

}  // namespace

// Every row captures the shared host, so the table keeps it alive. Each also names its own
// over-limit reply: JSON rows use json_too_long and the others word_too_long.
std::vector<core::HttpRoute> mp_routes(std::shared_ptr<HostState> host) {
    std::vector<core::HttpRoute> rows;
    // The join and the two that wait for the page hold their connection until answered.
    rows.push_back({.method = "POST", .path = "/mp/join", .too_long = word_too_long, .waits = true, .close_after = true,
                    .handler = [host](HttpRequest req) { return join_run(host, std::move(req)); }});
    rows.push_back({.method = "GET", .path = "/mp/stream", .too_long = word_too_long, .handler = no_route,
                    .stream = [host](HttpRequest req, std::shared_ptr<core::HttpStreamOut> out) {
                        return serve_stream(host, std::move(req), std::move(out));
                    }});
    rows.push_back({.method = "POST", .path = "/mp/turn", .too_long = json_too_long, .handler = seated(host, json_body<TurnBody>, route_turn)});
    rows.push_back({.method = "POST", .path = "/mp/persona", .too_long = json_too_long, .handler = seated(host, json_body<Persona>, route_persona)});
    rows.push_back({.method = "POST", .path = "/mp/leave", .too_long = word_too_long, .handler = seated(host, nothing_read, leave_work)});
    rows.push_back({.method = "GET", .path = "/mp/avatar", .too_long = word_too_long, .handler = seated(host, id_read, route_avatar)});
    rows.push_back({.method = "GET", .path = "/mp/image", .too_long = word_too_long, .handler = seated(host, key_read, route_image)});
    rows.push_back({.method = "GET", .path = "/mp/cards", .too_long = word_too_long, .handler = seated(host, nothing_read, cards_work)});
    // Waits for the page, so it is marked like the join: `waits` together with `close_after`.
    rows.push_back({.method = "POST", .path = "/mp/draft", .too_long = json_too_long, .waits = true, .close_after = true,
                    .handler = seated(host, json_body<DraftBody>, route_draft)});
    // Act, sheet and text bring readers of their own instead of json_body, and refuse a long body
    // by word.
    rows.push_back({.method = "POST", .path = "/mp/act", .too_long = word_too_long, .handler = seated(host, act_read, route_act)});
    rows.push_back({.method = "POST", .path = "/mp/sheet", .too_long = word_too_long, .handler = seated(host, sheet_read, route_sheet)});
    rows.push_back({.method = "POST", .path = "/mp/say", .too_long = json_too_long, .handler = seated(host, json_body<SayBody>, route_say)});
    rows.push_back({.method = "POST", .path = "/mp/vote", .too_long = json_too_long, .handler = seated(host, json_body<VoteBody>, route_vote)});
    rows.push_back({.method = "POST", .path = "/mp/text", .too_long = word_too_long, .waits = true, .close_after = true,
                    .handler = seated(host, text_read, route_text)});
    rows.push_back({.method = "POST", .path = "/mp/typing", .too_long = json_too_long, .handler = seated(host, json_body<TypingBody>, route_typing)});
    return rows;
}

// Sets only the fields named here and leaves the rest of the options as the caller filled them.
void mp_serve_rules(core::HttpServeOptions& o) {
    o.limits.body = kBodyLimit;
    o.drain_most = 8 * 1024 * 1024;
    // Another method on a guest path is no route either: 404 with an empty body.
    o.not_found = [](const HttpRequest&) {
        HttpReply none;
        none.status = 404;
        return none;
    };
    // Copies the handler set just above, so that one has to be assigned first; replacing
    // `not_found` later would not change this one.
    o.wrong_method = [not_found = o.not_found](const HttpRequest& req, const std::string&) { return not_found(req); };
    o.too_long = o.not_found;  // every row has its own
}

}  // namespace ovik::multiplayer
