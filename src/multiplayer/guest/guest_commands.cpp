/*
 * Carries out the guest's commands, mostly as HTTP requests to the host. A table command takes a
 * snapshot of the live seat from MpGuest, fills a GuestCall with route, body and limits, and sends
 * it through guest_call to the snapshot's address; apart from typing, a failure word in the reply
 * becomes a thrown Error. Joining and leaving go other ways: join runs guest_join under its own
 * stop token, and leave ends the seat first and then tries the session's addresses itself. The
 * sync commands work on MpGuest, and connecting also starts the stream.
 */
#include "multiplayer/guest/guest_commands.hpp"

#include <optional>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/http_engine.hpp"
#include "core/json_strict.hpp"
#include "ipc/event_sink.hpp"
#include "multiplayer/guest/guest_http.hpp"
#include "multiplayer/guest/guest_join.hpp"
#include "multiplayer/guest/guest_state.hpp"
#include "multiplayer/guest/guest_stream.hpp"

namespace ovik::multiplayer {

namespace {

using Json = nlohmann::json;

// Looks the seat up by fp and token together and throws when there is none for that pair. The
// caller gets a snapshot of its own, so a request under way keeps its address and token even if
// the live seat changes meanwhile.
SeatSnapshot seat_or_fail(MpGuest& g, const std::string& fp, const std::string& token) {
    auto snap = g.seat(fp, token);
    if (!snap) throw Error("not_connected");
    return std::move(*snap);
}

// One request for the live seat, with the seat's token.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<GuestReply> seat_reply(MpGuest& g, core::HttpEngine& http, SeatSnapshot snap, GuestCall call,
                                  std::stop_token abort = {}) {
    // Set here from the snapshot, so callers leave the token out; one already in the call would be
    // overwritten.
    call.token = snap.token;
    auto task = guest_call(http, g.tunnels, snap.fp, snap.current, std::move(call), abort);
    co_return co_await std::move(task);
}

// The same; the reply, or its failure word thrown.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<GuestReply> seat_call(MpGuest& g, core::HttpEngine& http, SeatSnapshot snap, GuestCall call,
                                 std::stop_token abort = {}) {
    auto task = seat_reply(g, http, std::move(snap), std::move(call), abort);
    GuestReply reply = co_await std::move(task);
    // Code after a seat_call can use the reply without looking at failure, because a failed one
    // never gets past this line.
    if (reply.failure) throw Error(*reply.failure);
    co_return reply;
}

// The common road: a success status is all that counts; the body is not read.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> post(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string route, Json body) {
    const SeatSnapshot snap = seat_or_fail(g, fp, token);
    GuestCall call;
    call.route = std::move(route);
    // dump throws on a string that is not valid UTF-8, so such a body ends the command before a
    // request is sent.
    call.body = body.dump();
    // The reply's body stays empty on success. A refusal's body is still read, as the failure word
    // is worked out from it.
    call.read_body = false;
    auto task = seat_call(g, http, snap, std::move(call));
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> turn(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string text, bool pass,
                      std::optional<std::string> id, std::optional<std::string> to) {
    // Missing options go out as empty strings, so all four keys are in every body. Text "hi" with
    // pass false and no options gives {"id":"","pass":false,"text":"hi","to":""}; nlohmann::json
    // keeps object keys sorted.
    Json body{{"text", text}, {"pass", pass}, {"id", id.value_or("")}, {"to", to.value_or("")}};
    auto task = post(g, http, fp, token, "/mp/turn", std::move(body));
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> say(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string text, std::string id) {
    auto task = post(g, http, fp, token, "/mp/say", Json{{"text", text}, {"id", id}});
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> vote(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string vote, bool yes,
                      std::string id) {
    auto task = post(g, http, fp, token, "/mp/vote", Json{{"vote", vote}, {"yes", yes}, {"id", id}});
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> persona(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, Json persona) {
    auto task = post(g, http, fp, token, "/mp/persona", std::move(persona));
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> act(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, Json act) {
    auto task = post(g, http, fp, token, "/mp/act", std::move(act));
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> sheet(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, Json sheet) {
    // The sheet is wrapped under a key of its own, while persona and act send the caller's JSON as
    // the whole body.
    auto task = post(g, http, fp, token, "/mp/sheet", Json{{"sheet", std::move(sheet)}});
    co_await std::move(task);
}

// Fire and forget: never fails; a host without the route switches the signal off.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> typing(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, bool typing,
                        std::optional<std::string> place) {
    // This exit and the next are quiet returns: a signal that is switched off or a seat that is
    // gone is no error here, unlike in seat_or_fail.
    if (!g.typing_allowed(fp, token)) co_return;
    auto snap = g.seat(fp, token);
    if (!snap) co_return;
    GuestCall call;
    call.route = "/mp/typing";
    call.body = Json{{"typing", typing}, {"place", place.value_or("")}}.dump();
    call.timeout = std::chrono::seconds(10);
    call.read_body = false;
    call.token = snap->token;
    auto task = guest_call(http, g.tunnels, snap->fp, snap->current, std::move(call));
    GuestReply reply = co_await std::move(task);
    // Only these two statuses show that the host does not take the request. A lost connection or a
    // 500 leaves the signal on, so the next one is tried again.
    if (reply.status == 404 || reply.status == 405) g.typing_off_set(fp, token);
}

// A text or draft: the one pending request of the program, cancellable.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<std::string> answer(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string route,
                               Json body, std::chrono::seconds timeout) {
    const SeatSnapshot snap = seat_or_fail(g, fp, token);
    // Registered under the key that mp_guest_draft_cancel also builds, which is how that command
    // finds the request. The seat is looked up first, so a call without a seat throws before it
    // touches the pending entry.
    const std::stop_token abort = g.pending_set(seat_key(fp, token));
    GuestCall call;
    call.route = std::move(route);
    call.body = body.dump();
    call.timeout = timeout;
    // seat_reply and not seat_call, because the failure word has to be mapped before it is thrown.
    auto task = seat_reply(g, http, snap, std::move(call), abort);
    const GuestReply reply = co_await std::move(task);
    // An answer over the size cap is a broken answer to this command.
    if (reply.failure) throw Error(*reply.failure == "too_big" ? "error" : *reply.failure);
    // A cancel can come after the whole reply has arrived, when no failure is set; this check
    // keeps such an answer from being returned.
    if (abort.stop_requested()) throw Error("cancelled");
    try {
        const Json j = core::json_read_strict(reply.body, 128);
        // contains comes before the lookup because operator[] on a const Json needs the key to
        // exist. A body such as [] or {"text":5} parses but returns nothing here, and ends in the
        // same error as text that does not parse.
        if (j.is_object() && j.contains("text") && j["text"].is_string()) co_return j["text"].get<std::string>();
    } catch (const std::exception&) {
        // Not the answer's shape: a broken answer, said below.
    }
    throw Error("error");
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<std::string> text(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string who, Json thread) {
    // The 140 seconds cover the whole exchange, not just the wait for its first byte, since
    // guest_exchange sets them as the total timeout.
    auto task = answer(g, http, fp, token, "/mp/text", Json{{"who", who}, {"thread", std::move(thread)}}, std::chrono::seconds(140));
    co_return co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<std::string> draft(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string hint) {
    // Uses the same pending entry as text, so mp_guest_draft_cancel reaches whichever of the two
    // is registered for the seat.
    auto task = answer(g, http, fp, token, "/mp/draft", Json{{"hint", hint}}, std::chrono::seconds(200));
    co_return co_await std::move(task);
}

// 4 * 1024 * 1024 bytes. A body of exactly this size passes; one byte more gives too_big.
constexpr std::size_t kCardsLimit = 4194304;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<Json> cards(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token) {
    const SeatSnapshot snap = seat_or_fail(g, fp, token);
    GuestCall call;
    call.method = "GET";
    call.route = "/mp/cards";
    call.timeout = std::chrono::seconds(60);
    call.limit = kCardsLimit;
    // An oversized card list reaches the caller as too_big, whereas answer turns that word into
    // error.
    auto task = seat_call(g, http, snap, std::move(call));
    GuestReply reply = co_await std::move(task);
    try {
        // Any shape of JSON is handed back; only a body the strict reader refuses becomes an
        // error.
        co_return core::json_read_strict(reply.body, 128);
    } catch (const std::exception&) {
        throw Error("error");
    }
}

// application/x-www-form-urlencoded, so any text is one query value.
std::string form_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte from 128 up could be negative as a plain char, and c >> 4
    // would then index before the start of hex.
    for (unsigned char c : s) {
        // The characters &, =, + and % are not in this set and so get escaped, which keeps the
        // text inside its one query value: "a b&c" becomes a+b%26c.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // High half first, then the low half. '/' is 47: 47 >> 4 is 2 and 47 & 15 is 15,
            // giving %2F. A UTF-8 character of several bytes is escaped byte by byte, so é (195,
            // 169) becomes %C3%A9.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<std::string> image(MpGuest& g, core::HttpEngine& http, std::string fp, std::string token, std::string kind,
                              std::string id) {
    const SeatSnapshot snap = seat_or_fail(g, fp, token);
    // name is matched against the caller's kind, route and key build the query, and limit caps the
    // body in bytes.
    struct Kind {
        const char* name;
        const char* route;
        const char* key;
        std::size_t limit;
    };
    // image and inline ask the same route with the same key and differ in the cap alone: 16 MiB
    // against 3 MiB.
    static constexpr Kind kinds[] = {
        {"image", "/mp/image", "key", 16777216}, {"inline", "/mp/image", "key", 3145728}, {"avatar", "/mp/avatar", "id", 16777216}};
    const Kind* k = nullptr;
    for (const auto& c : kinds)
        if (kind == c.name) k = &c;
    // An unknown kind sends no request. The seat has been checked by now, so without one the
    // caller gets not_connected instead.
    if (k == nullptr) throw Error("error");
    GuestCall call;
    call.method = "GET";
    // Kind "avatar" with id "a b" gives /mp/avatar?id=a+b.
    call.route = std::string(k->route) + "?" + k->key + "=" + form_encode(id);
    call.timeout = std::chrono::seconds(60);
    call.limit = k->limit;
    // The type decides before the size, and before any of the body is read.
    call.types = {"image/jpeg", "image/webp", "image/png", "image/gif"};
    auto task = seat_call(g, http, snap, std::move(call));
    GuestReply reply = co_await std::move(task);
    const std::string& b = reply.body;
    // The type is one of the four listed above, because guest_exchange fails a success whose type
    // does not match an entry as a whole string. An empty body still gives a data URI, with
    // nothing after the comma.
    co_return "data:" + reply.content_type + ";base64," +
        core::base64_encode({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<void> leave(MpGuest& g, core::HttpEngine& http, GuestSession session) {
    std::optional<std::string> noted;
    // Read before seat_end, since afterwards there is no live seat left to ask for its address.
    if (auto snap = g.seat(session.fp, session.token)) noted = snap->current;
    // Done before any request, so the guest has left on this side even when no address answers and
    // the command throws.
    g.seat_end(session.fp, session.token);
    // The noted address goes first, the rest follow in session order. With A, B, C in the session
    // and B noted, the order is B, A, C. A noted address that the session does not list is not
    // tried.
    std::vector<std::string> order;
    for (const auto& a : session.addrs)
        if (noted && a == *noted) order.push_back(a);
    for (const auto& a : session.addrs)
        if (!noted || a != *noted) order.push_back(a);
    // This is the word thrown when the session has no addresses and the loop never runs.
    std::string last = "unreachable";
    for (const auto& addr : order) {
        GuestCall call;
        call.route = "/mp/leave";
        call.body = "{}";
        // Taken from the session because the seat is already ended; for the same reason the call
        // bypasses seat_call.
        call.token = session.token;
        call.read_body = false;
        auto task = guest_call(http, g.tunnels, session.fp, addr, std::move(call));
        GuestReply reply = co_await std::move(task);
        if (!reply.failure) co_return;
        last = *reply.failure;
        // These two words say that this address was not reached, so another may still work. Any
        // other word stops the search and is the one thrown.
        if (last != "unreachable" && last != "relay_unreachable") break;
    }
    throw Error(last);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): g, http outlive the runtime's tasks
core::Task<Json> join(MpGuest& g, core::HttpEngine& http, std::vector<std::string> addrs, std::string fp, std::string secret,
                      Json persona) {
    // Taken before the join starts, so that mp_guest_join_cancel can stop it from its first step
    // on.
    const std::stop_token abort = g.join_begin();
    auto task = guest_join(http, g.tunnels, std::move(addrs), std::move(fp), std::move(secret), std::move(persona), abort);
    co_return co_await std::move(task);
}

}  // namespace

// The names share one table with the host's commands, and the mp_guest_ prefix keeps pairs such as
// mp_guest_say and mp_say apart.
void register_guest_commands(ipc::CommandTable& t) {
    t.async("mp_guest_join", join, {"addrs", "fp", "secret", "persona"});
    t.sync("mp_guest_join_cancel", [](MpGuest& g) { g.join_cancel(); });
    t.sync(
        "mp_guest_connect",
        [](MpGuest& g, core::HttpEngine& http, ipc::EventSink& events, GuestSession session) {
            // connect has to come first: its shares go into the stream, and session is moved away
            // on the next line. StreamEnv holds pointers, so http, the tunnels and the event sink
            // must outlive the stream.
            auto shares = g.connect(session);
            stream_start(StreamEnv{&http, &g.tunnels, &events, {}}, std::move(session), std::move(shares));
        },
        {"session"});
    // Goes by fp alone, while the table commands name a seat by fp and token.
    t.sync("mp_guest_disconnect", [](MpGuest& g, std::string fp) { g.disconnect(fp); }, {"fp"});
    t.sync("mp_guest_last", [](MpGuest& g) { return g.last(); });
    t.sync("mp_guest_draft_cancel", [](MpGuest& g, std::string fp, std::string token) { g.pending_cancel(seat_key(fp, token)); },
           {"fp", "token"});
    t.async("mp_guest_turn", turn, {"fp", "token", "text", "pass", "id?", "to?"});
    t.async("mp_guest_say", say, {"fp", "token", "text", "id"});
    t.async("mp_guest_vote", vote, {"fp", "token", "vote", "yes", "id"});
    t.async("mp_guest_persona", persona, {"fp", "token", "persona"});
    t.async("mp_guest_act", act, {"fp", "token", "act"});
    t.async("mp_guest_sheet", sheet, {"fp", "token", "sheet"});
    t.async("mp_guest_typing", typing, {"fp", "token", "typing", "place?"});
    t.async("mp_guest_text", text, {"fp", "token", "who", "thread"});
    t.async("mp_guest_draft", draft, {"fp", "token", "hint"});
    t.async("mp_guest_cards", cards, {"fp", "token"});
    t.async("mp_guest_image", image, {"fp", "token", "kind", "id"});
    // Takes the whole session and not just fp and token, because leave needs its address list and
    // also works when no live seat is left.
    t.async("mp_guest_leave", leave, {"session"});
}

}  // namespace ovik::multiplayer
