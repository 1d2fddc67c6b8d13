#pragma once
// The hosted table's shared state: everything the guest routes, the host commands and the
// background tasks meet in, behind one mutex. Lock order: Mp, then HostState, then the
// port-mapping state, then the relay status; no guard is held across a wait.
//
// Methods whose names end in `_locked` expect the caller to hold `mu`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/http_replies.hpp"
#include "core/runtime.hpp"
#include "ipc/event_sink.hpp"
#include "multiplayer/host/one_shot.hpp"
#include "multiplayer/host/records.hpp"
#include "multiplayer/host/wake.hpp"

namespace ovik::multiplayer {

using core::HttpHeader;

// One message as guests see it: the page's message without its stored text.
struct GuestMsg {
    std::uint64_t idx = 0;
    std::string role;
    std::string html;
    std::optional<std::string> image;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size;
    std::optional<std::string> avatar;
    std::optional<std::string> name;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> swipe;
    bool operator==(const GuestMsg&) const = default;
};

struct GuestView {
    bool open = false;
    std::string title;
    bool busy = false;
    std::string streaming;
    bool waiting = false;
    std::optional<std::string> avatar;
    std::optional<std::string> speaker;
    std::string status = "away";
    std::vector<GuestMsg> messages;
};

Json guest_msg_json(const GuestMsg& m);
// The view's JSON; `with_messages` false writes `messages` as an empty list.
Json guest_view_json(const GuestView& v, bool with_messages);


struct TypingMark {
    std::chrono::steady_clock::time_point until;
    std::string place;  // "talk" or "story"
};

struct TravelVote {
    std::string id, proposer, by, label;
    std::set<std::string> yes, no;
};

struct CardShare {
    std::string text;
    std::uint64_t rev = 0;
    std::vector<std::string> ids;
};

// An answer of the host page to a draft or a text: the text, or a failure word.
struct PageAnswer {
    bool ok = false;
    std::string value;
};

// The host's answer to a join offer: a seat (player id, token) or a word.
struct JoinAnswer {
    std::optional<std::pair<std::string, std::string>> seat;
    std::string word;
};

struct PendingAsk {
    std::string player;
    OneShot<PageAnswer>::Sender sender;
};

// How long the waits for the page last (tests shorten them).
struct HostTimeouts {
    std::chrono::steady_clock::duration join = std::chrono::seconds(600);
    std::chrono::steady_clock::duration draft = std::chrono::seconds(180);
    std::chrono::steady_clock::duration text = std::chrono::seconds(120);
    std::chrono::steady_clock::duration typing_ttl = std::chrono::seconds(10);
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

// Where pictures guests may fetch are read (the application's pictures folder, vault and
// library): a stored picture by key, and a card's picture as a data URI. Either may be
// missing in tests; a missing reader finds nothing.
struct PictureReaders {
    std::function<std::optional<std::pair<std::string, std::vector<std::uint8_t>>>(const std::string& key)> stored;
    std::function<std::optional<std::string>(const std::string& card_id)> card;
};

// What a host state needs of the running application.
struct HostEnv {
    core::Runtime* runtime = nullptr;
    ipc::EventSink* events = nullptr;
    const core::Clock* clock = nullptr;  // the system clock when null
    HostTimeouts timeouts;
    PictureReaders pictures;
};

class HostState : public std::enable_shared_from_this<HostState> {
public:
    HostState(HostEnv env, std::vector<Guest> guests, std::vector<Invite> invites, unsigned seats);

    std::mutex mu;

    std::vector<Guest> guests;
    std::vector<Invite> invites;
    std::vector<JoinOffer> pending;
    std::map<std::string, OneShot<JoinAnswer>::Sender> join_waiters;
    unsigned seats;
    std::uint32_t join_failures = 0;
    std::uint64_t join_wait_until = 0;
    Table table;
    std::set<std::string> open;
    std::map<std::string, std::deque<std::string>> taken;
    std::map<std::string, TypingMark> typing;
    // Players whose expiry timer is armed: at most one timer a player, whatever the rate of sets.
    std::set<std::string> typing_timers;
    GuestView view;
    std::deque<TalkMsg> talk;
    std::uint64_t talk_seq = 0;
    std::map<std::string, std::deque<std::uint64_t>> say_times;
    std::optional<TravelVote> vote;
    std::map<std::string, PendingAsk> drafts;
    std::map<std::string, std::deque<std::uint64_t>> draft_times;
    std::map<std::string, PendingAsk> texts;
    std::map<std::string, std::deque<std::uint64_t>> text_times;
    std::optional<Json> game;
    std::uint64_t game_rev = 0;
    std::vector<OfferGate> offers;
    std::vector<std::string> pics;
    std::set<std::string> builders;
    std::set<std::string> taken_offers;
    std::optional<CardShare> cards;
    std::uint64_t cards_seq = 0;
    std::map<std::string, unsigned> streams;
    WakeHub wake;
    bool stopped = false;

    const HostEnv& env() const { return env_; }
    core::Runtime& runtime() const { return *env_.runtime; }
    std::uint64_t now_secs() const;
    std::chrono::steady_clock::time_point steady_now() const;

    // Page events (dropped when no sink is set).
    void emit(const std::string& event, const ipc::EventPayload& payload) const;
    template <ipc::SortedJson T>
    void emit(const std::string& event, const T& payload) const = delete;
    void changed_locked() const { emit("mp://changed", nullptr); }
    void wake_locked() { wake.send(); }

    // The seated guest the request's bearer token names.
    std::optional<std::string> bearer_locked(const core::HttpHeaders& headers) const;
    Guest* guest_locked(const std::string& id);
    bool online_locked(const std::string& id) const;

    // The request-key queue shared by turns, lines, ballots and acts (at most 32 per guest).
    bool key_taken_locked(const std::string& guest, const std::string& key) const;
    void key_remember_locked(const std::string& guest, const std::string& key);

    // Typing marks: the marks as the page receives them; clearing one (true when there was one).
    ipc::EventPayload typing_marks_json_locked() const;
    bool typing_clear_locked(const std::string& player);

    // Votes.
    std::size_t vote_voters_locked() const;
    struct VoteView {
        std::string id, proposer, by, label;
        std::uint64_t yes = 0, no = 0, of = 0;
        std::optional<bool> mine;
    };
    std::optional<VoteView> vote_view_locked(const std::string& viewer) const;
    void vote_tally_locked();

private:
    HostEnv env_;
};

// The first `chars` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t chars);
std::size_t char_count(std::string_view text);

}  // namespace ovik::multiplayer
