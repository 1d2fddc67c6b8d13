// The character cards the host lets the players read: one finished JSON text with a revision.
#include "core/error.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

void host_cards(HostState& s, const std::optional<Json>& cards) {
    std::lock_guard lock(s.mu);
    if (!cards) {
        if (s.cards) {
            s.cards.reset();
            s.wake_locked();
        }
        return;
    }
    std::string text;
    text.reserve(128);
    text = cards->dump();
    // Thrown before anything changes, so the previous cards stay shared.
    if (text.size() > 2097152) throw Error("too_big");
    // The same text keeps its revision and wakes nobody.
    if (s.cards && s.cards->text == text) return;
    std::vector<std::string> ids;
    for (const auto& card : *cards)
        if (card.is_object())
            if (auto it = card.find("id"); it != card.end() && it->is_string()) ids.push_back(it->get<std::string>());
    // cards_seq survives a withdrawal, so new cards do not get the revision of earlier ones. The
    // ids let guest_picture_allowed_locked pass these cards' pictures.
    s.cards = CardShare{std::move(text), ++s.cards_seq, std::move(ids)};
    s.wake_locked();
}

HttpReply route_cards(HostState& s, Seat) {
    if (!s.cards) return core::error_reply(404, "none");
    // The text is JSON already and is joined in without a second parse.
    return core::json_text_response("{\"rev\":" + std::to_string(s.cards->rev) + ",\"cards\":" + s.cards->text + "}");
}

}  // namespace ovik::multiplayer
