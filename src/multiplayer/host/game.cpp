// Game Mode: the page publishes the block guests see, the offers they may answer and the
// pictures they may fetch; guests' acts and sheets go back to the page as opaque JSON.
#include <cmath>

#include "core/error.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

// Standing offers are not used up when taken: "bar" itself and any id beginning with "world".
bool is_standing_offer(std::string_view id) { return id == "bar" || id.starts_with("world"); }

// Replaces the offers, picture keys and builders on each successful call, but raises the revision
// and wakes just when the game itself changed.
void host_game(HostState& s, const std::optional<Json>& game, const std::vector<OfferGate>& offers,
               const std::vector<std::string>& pics, const std::vector<std::string>& builders) {
    std::lock_guard lock(s.mu);
    if (game && game->dump().size() > 1048576) throw Error("too_big");
    std::set<std::string> ids;
    for (const auto& o : offers) ids.insert(o.id);
    // An offer the page no longer lists is forgotten as taken, so its id can be offered anew.
    std::erase_if(s.taken_offers, [&](const std::string& id) { return !ids.contains(id); });
    s.offers.assign(offers.begin(), offers.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(offers.size(), 64)));
    s.pics.clear();
    for (const auto& key : pics) {
        if (s.pics.size() >= 64) break;
        // A key over 128 bytes is skipped and does not use up one of the 64 places.
        if (key.size() <= 128) s.pics.push_back(key);
    }
    s.builders = std::set<std::string>(builders.begin(), builders.end());
    const bool same = (!game && !s.game) || (game && s.game && *game == *s.game);
    if (same) return;
    s.game = game;
    ++s.game_rev;
    s.wake_locked();
}

// A picture may be fetched when its key is in use somewhere the page has shared: the view, the
// players, the cards or the list given to host_game. The caller holds the lock.
bool guest_picture_allowed_locked(const HostState& s, const std::string& key) {
    if (s.view.avatar && *s.view.avatar == key) return true;
    for (const auto& m : s.view.messages)
        if (m.avatar && *m.avatar == key) return true;
    for (const auto& p : s.table.players)
        if (p.avatar && *p.avatar == key) return true;
    if (s.cards)
        for (const auto& id : s.cards->ids)
            if (id == key) return true;
    for (const auto& p : s.pics)
        if (p == key) return true;
    return false;
}

namespace {

// Empty for a missing member, a non-string or a body that is no object, so act_read can call it
// before its own object check.
std::string member_text(const Json& body, const char* key) {
    if (!body.is_object()) return "";
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One to 64 numbers from 0 up to but not including 1: 0 and 0.5 pass, 1 is refused.
bool draws_ok(const Json& draws) {
    if (!draws.is_array() || draws.empty() || draws.size() > 64) return false;
    for (const auto& d : draws) {
        if (!d.is_number()) return false;
        const double v = d.get<double>();
        if (!std::isfinite(v) || v < 0 || v >= 1) return false;
    }
    return true;
}

}  // namespace

std::variant<ActBody, HttpReply> act_read(const HttpRequest& req) {
    if (req.body_too_long || req.body.size() > 16384) return core::error_reply(413, "too_long");
    auto body = raw_json(req.body);
    if (!body) return core::error_reply(400, "bad_request");
    std::string offer = first_chars(member_text(*body, "offer"), 64);
    std::string key = first_chars(member_text(*body, "id"), 64);
    if (!body->is_object() || offer.empty()) return core::error_reply(400, "bad_request");
    // Draws are optional; a list that is present but bad is refused.
    if (auto it = body->find("draws"); it != body->end() && !draws_ok(*it)) return core::error_reply(400, "bad_dice");
    return ActBody{std::move(*body), std::move(offer), std::move(key)};
}

// Accepts at most one act per open turn. The player and offer members are overwritten before the
// event, so the body cannot name another player.
HttpReply route_act(HostState& s, ActBody act, Seat seat) {
    const std::string& guest = seat.guest;
    const std::string& offer = act.offer;
    const std::string& key = act.key;
    Json* body = &act.body;
    // Checked first, because a resend of an accepted act would otherwise meet a closed turn and
    // get a refusal.
    if (!key.empty() && s.key_taken_locked(guest, key)) return repeat_reply();
    const OfferGate* gate = nullptr;
    for (const auto& g : s.offers)
        if (g.id == offer) {
            gate = &g;
            break;
        }
    if (gate == nullptr) return core::error_reply(409, "offer_gone");
    if (gate->owner && *gate->owner != guest) return core::error_reply(403, "not_yours");
    const bool standing = is_standing_offer(offer);
    if (!standing && s.taken_offers.contains(offer)) return core::error_reply(409, "offer_gone");
    if (!s.open.contains(guest)) return core::error_reply(409, "not_your_turn");
    // From here on the act is accepted; the refusals above leave the turn, the offer and the key
    // unused.
    s.open.erase(guest);
    if (s.typing_clear_locked(guest)) s.wake_locked();
    if (!standing) s.taken_offers.insert(offer);
    if (!key.empty()) s.key_remember_locked(guest, key);
    (*body)["player"] = guest;
    (*body)["offer"] = offer;
    s.emit("mp://act", ipc::EventPayload(*body));  // the guest's own members as they were read
    return ok_reply(202);
}

std::variant<Json, HttpReply> sheet_read(const HttpRequest& req) {
    if (req.body_too_long || req.body.size() > 65536) return core::error_reply(413, "too_long");
    auto body = raw_json(req.body);
    if (!body) return core::error_reply(400, "bad_request");
    return std::move(*body);
}

HttpReply route_sheet(HostState& s, Json body, Seat seat) {
    const std::string& guest = seat.guest;
    // The erase is both the check and the consumption: one sheet per listing in builders.
    if (s.builders.erase(guest) == 0) return core::error_reply(409, "sheet_done");
    // A body without a sheet still counts and reaches the page as null.
    Json sheet = nullptr;
    if (body.is_object())
        if (auto it = body.find("sheet"); it != body.end()) sheet = *it;  // a deep copy
    s.emit("mp://sheet", ipc::EventPayload{{"player", guest}, {"sheet", std::move(sheet)}});
    return ok_reply(202);
}

}  // namespace ovik::multiplayer
