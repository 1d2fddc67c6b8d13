#pragma once
// What the host page does to a hosted table, as operations on its shared state. Each takes
// the host lock itself. The commands (commands.cpp) reach the state with mp_shared first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "multiplayer/host/host_state.hpp"
#include "remote/remote_vode.hpp"

namespace ovik::multiplayer {

// {"expires","id","secret"}; the secret is kept only as its hash.
Json host_invite(HostState& s, std::uint64_t hours);
std::uint64_t invite_lifetime_secs(std::uint64_t hours);
void host_revoke(HostState& s, const std::string& id);
// Throws "cancelled" or "full".
void host_answer(HostState& s, const std::string& offer_id, bool allow, const std::optional<std::string>& seat);
void host_kick(HostState& s, const std::string& id);
// The removal shared by leaving and kicking; the caller holds the lock.
void guest_remove_locked(HostState& s, const std::string& id);

GuestView project(remote::RemoteVode vode);
void host_publish(HostState& s, remote::RemoteVode vode);
void host_table(HostState& s, Table table, const std::optional<std::string>& release);

// Typing: sets (place given) or clears the player's mark, announcing a change; arms the mark's
// expiry timer when it has none. Takes the lock.
void typing_set(const std::shared_ptr<HostState>& s, const std::string& player, std::optional<std::string> place);
// Removes every mark whose time is up; announces when any went.
void typing_sweep(HostState& s);
// The place rule: "talk" exactly, else "story"; nothing when not typing.
std::optional<std::string> typing_place(bool typing, const std::optional<std::string>& place);

// A table-chat line: the line, or "empty", "too_long", "slow_down". The caller holds the lock.
std::variant<TalkMsg, std::string> say_line_locked(HostState& s, const std::string& player, const std::string& name,
                                                   const std::string& text);
void host_say(HostState& s, const std::string& name, const std::string& text);  // throws the word
void host_talk(HostState& s, std::vector<TalkMsg> talk);

void host_vote(HostState& s, const std::optional<VoteStart>& start);  // throws "vote_busy"
void host_vote_cast(HostState& s, const std::string& vote, bool yes);  // throws "vote_gone", "voted"
// "", or "vote_gone" / "voted". The caller holds the lock.
std::string vote_ballot_locked(HostState& s, const std::string& vote, const std::string& voter, bool yes);

void host_draft_done(HostState& s, const std::string& id, const std::optional<std::string>& text,
                     const std::optional<std::string>& error);
void host_text_done(HostState& s, const std::string& id, const std::optional<std::string>& text,
                    const std::optional<std::string>& error);

void host_game(HostState& s, const std::optional<Json>& game, const std::vector<OfferGate>& offers,
               const std::vector<std::string>& pics, const std::vector<std::string>& builders);  // throws "too_big"
bool is_standing_offer(std::string_view id);
bool guest_picture_allowed_locked(const HostState& s, const std::string& key);

void host_cards(HostState& s, const std::optional<Json>& cards);  // throws "too_big"

// Picture keys named by a text's image-scheme addresses (at most 8).
std::vector<std::string> picture_keys_in(std::string_view text);

}  // namespace ovik::multiplayer
