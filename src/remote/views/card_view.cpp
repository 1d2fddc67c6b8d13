/*
 * Carries requests from a phone to the desktop page and, for a card, the answer back. card_route
 * sends an event and waits on an entry in pending_cards; remote_card_reply finds that entry by
 * request id and completes it. open_route only emits its event and replies without waiting for the
 * page.
 */
#include "remote/views/card_view.hpp"

#include <mutex>

#include "remote/views/library_views.hpp"
#include "remote/relay/relay.hpp"
#include "remote/serving/sessions.hpp"

namespace ovik::remote {

using Json = nlohmann::json;

core::Task<HttpReply> card_route(std::shared_ptr<RemoteShared> s, HttpRequest req, std::chrono::steady_clock::duration timeout) {
    auto decoded = query_fields(req, {"id"}, "id");
    if (auto* refused = std::get_if<HttpReply>(&decoded)) co_return std::move(*refused);
    const auto& q = std::get<0>(decoded);
    // Not compared with end(): query_fields has already refused a query without an id.
    const auto id = q.find("id");
    auto trip = page_round_trip(s, &RemoteShared::pending_cards, "remote://card", ipc::EventPayload{{"id", id->second}}, timeout);
    RelayOutcome answer = co_await std::move(trip);
    if (!answer.answered || answer.payload.empty()) co_return json_store_reply(500, Json{{"error", "couldn't load the card"}});
    // Built with a null body only to get the usual JSON reply's headers; the body is replaced
    // next.
    HttpReply reply = json_store_reply(200, Json());
    reply.body = std::move(answer.payload);  // the page's text, neither parsed nor rewritten
    co_return reply;
}

void remote_card_reply(Remote& remote, const std::string& req, std::string json) {
    std::function<void(bool, std::string)> deliver;
    {
        // The server's mutex is taken before the shared state's, and remote.server is read only
        // under the first.
        std::lock_guard lock(remote.mutex);
        if (!remote.server) return;
        RemoteShared& s = *remote.server->shared;
        std::lock_guard slock(s.mu);
        auto it = s.pending_cards.find(req);
        if (it == s.pending_cards.end()) return;
        // Moved out and erased under the lock, so a second answer with the same id finds nothing.
        // The call comes after both locks are released, so whatever it resumes can take them
        // again.
        deliver = std::move(it->second);
        s.pending_cards.erase(it);
    }
    deliver(true, std::move(json));
}

namespace {

// The OpenBody's card and chat (null when absent), or the refusal that says why not.
std::variant<ipc::EventPayload, HttpReply> open_read(const HttpRequest& req) {
    JsonBody body = json_body(req);
    if (body.refusal) return std::move(*body.refusal);
    if (!body.value->is_object()) return shape_refusal("invalid type: expected struct OpenBody");
    const auto card = body.value->find("card_id");
    if (card == body.value->end()) return shape_refusal("missing field `card_id`");
    if (!card->is_string()) return shape_refusal("card_id: invalid type: expected a string");
    Json vode = nullptr;
    // An explicit null counts as absent; both send vode_id as null in the event.
    if (const auto it = body.value->find("vode_id"); it != body.value->end() && !it->is_null()) {
        if (!it->is_string()) return shape_refusal("vode_id: invalid type: expected a string");
        vode = *it;
    }
    return ipc::EventPayload{{"card_id", *card}, {"vode_id", vode}};
}

}  // namespace

// Uses the same reader as open_route, so the early check and the route refuse the same bodies.
std::optional<HttpReply> open_input(const HttpRequest& req) { return refusal_of(open_read(req)); }

HttpReply open_route(RemoteShared& s, const HttpRequest& req) {
    auto read = open_read(req);
    if (auto* refused = std::get_if<HttpReply>(&read)) return std::move(*refused);
    std::lock_guard lock(s.mu);
    s.emit("remote://open", std::get<ipc::EventPayload>(std::move(read)));
    return json_store_reply(202, Json{{"ok", true}});
}

}  // namespace ovik::remote
