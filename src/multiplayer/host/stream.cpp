/*
 * Builds each guest's picture of the table as JSON and sends it as server-sent events. stream_open
 * counts the stream, builds the first message and subscribes to wake-ups under the seat's lock, so
 * no change can fall between them. stream_run then waits, checks the token again, builds the next
 * message under the lock and writes it with the lock released. The cursor records what was already
 * built for this stream, so messages, talk and game state carry only news. StreamGuard takes the
 * count back when the stream ends.
 */
#include "multiplayer/host/stream.hpp"

#include <limits>
#include <unordered_map>

#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

namespace {

// Larger than a real message index, so std::min replaces it at the first difference. When it is
// left in place, it goes out as "from" and no message qualifies for "items".
constexpr std::uint64_t kNothingChanged = std::numeric_limits<std::uint64_t>::max();

Json players_json_locked(const HostState& s) {
    Json players = Json::array();
    for (const auto& p : s.table.players) {
        Json j{{"id", p.id},
               {"name", p.name},
               {"avatar", p.avatar ? Json(*p.avatar) : Json(nullptr)},
               {"host", p.host},
               {"online", p.host || s.online_locked(p.id)}};
        if (p.sheet) {
            Json rows = Json::array();
            for (const auto& r : *p.sheet) rows.push_back(Json::array({r.label, r.value}));
            j["sheet"] = std::move(rows);
        }
        if (auto it = s.typing.find(p.id); it != s.typing.end()) j["typing"] = it->second.place;
        players.push_back(std::move(j));
    }
    return players;
}

// Entries under the guest's own id in "per" are laid over "shared": {"a":1,"b":2} with {"b":3}
// gives {"a":1,"b":3}. Other guests' entries are not copied into the result. No game gives null, a
// game without usable parts an empty object.
Json game_view_locked(const HostState& s, const std::string& guest) {
    if (!s.game) return nullptr;
    Json out = Json::object();
    if (auto it = s.game->find("shared"); s.game->is_object() && it != s.game->end() && it->is_object()) out = *it;
    if (auto per = s.game->find("per"); s.game->is_object() && per != s.game->end() && per->is_object())
        if (auto mine = per->find(guest); mine != per->end() && mine->is_object())
            for (auto it = mine->begin(); it != mine->end(); ++it) out[it.key()] = it.value();
    return out;
}

// Finds the lowest index that is new, altered or gone, and sends everything held from there on.
// With 5, 6, 7 sent and 5, an edited 6, 7, 8 held, "from" is 6 and the items are 6, 7, 8.
Json msgs_diff(const std::vector<GuestMsg>& sent, const std::vector<GuestMsg>& current, bool& changed) {
    const std::uint64_t base = current.empty() ? 0 : current.front().idx;
    std::unordered_map<std::uint64_t, const GuestMsg*> by_idx;
    by_idx.reserve(sent.size());
    for (const auto& m : sent) by_idx.emplace(m.idx, &m);
    std::uint64_t from = kNothingChanged;
    std::unordered_map<std::uint64_t, bool> now_held;
    now_held.reserve(current.size());
    for (const auto& m : current) {
        now_held.emplace(m.idx, true);
        auto it = by_idx.find(m.idx);
        if (it == by_idx.end() || !(*it->second == m)) from = std::min(from, m.idx);
    }
    // Messages that fell off the front are not a change, as "base" already tells of them: 3, 4, 5
    // sent and 4, 5 held gives base 4 and no difference. An empty list has base 0, so there every
    // sent message counts as gone.
    for (const auto& m : sent)
        if (m.idx >= base && !now_held.contains(m.idx)) from = std::min(from, m.idx);
    Json items = Json::array();
    for (const auto& m : current)
        if (m.idx >= from) items.push_back(guest_msg_json(m));
    changed = from != kNothingChanged;
    return Json{{"base", base}, {"from", from}, {"items", std::move(items)}};
}

}  // namespace

// The cursor moves on while the text is built, before it is written. That works because stream_run
// ends at the first failed write, so a cursor ahead of its guest is not used again.
std::string guest_view_message_locked(HostState& s, StreamCursor& c) {
    Json players = players_json_locked(s);
    Json round{{"players", players},
               {"order", s.table.order},
               {"current", s.table.current ? Json(*s.table.current) : Json(nullptr)},
               {"deadline", s.table.deadline ? Json(*s.table.deadline) : Json(nullptr)},
               {"passed", s.table.passed},
               {"wrote", s.table.wrote},
               {"mode", s.table.mode},
               {"copy", s.table.copy},
               {"lend", s.table.lend},
               {"texting", text_rules_json(s.table.texting)},
               {"cards", s.cards ? s.cards->rev : 0}};
    if (auto v = s.vote_view_locked(c.guest)) {
        Json vote{{"id", v->id}, {"proposer", v->proposer}, {"by", v->by}, {"label", v->label},
                  {"yes", v->yes}, {"no", v->no},             {"of", v->of}};
        if (v->mine) vote["mine"] = *v->mine;
        round["vote"] = std::move(vote);
    }
    Json msg{{"players", std::move(players)}, {"round", std::move(round)}, {"you", c.guest}};
    // A new stream has no baseline, so its first message carries no difference and sets the
    // baseline instead.
    if (!c.sent_msgs) {
        msg["view"] = guest_view_json(s.view, true);
        c.sent_msgs = s.view.messages;
    } else {
        bool changed = false;
        msg["msgs"] = msgs_diff(*c.sent_msgs, s.view.messages, changed);
        msg["view"] = guest_view_json(s.view, false);
        if (changed) c.sent_msgs = s.view.messages;
    }
    Json talk = Json::array();
    for (const auto& line : s.talk)
        if (line.seq > c.talk_mark) talk.push_back(Json(talk_json(line)));  // its keys sorted, as guests read them
    // A changed revision sends the game even when it is now null, so that a removed game reaches
    // the guest too.
    if (s.game_rev != c.game_seen) {
        c.game_seen = s.game_rev;
        msg["game"] = game_view_locked(s, c.guest);
    }
    if (!talk.empty()) {
        c.talk_mark = talk.back()["seq"].get<std::uint64_t>();
        msg["talk"] = std::move(talk);
    }
    return msg.dump();
}

// Takes the host lock itself, so a guard must not be destroyed by code that holds it. The count is
// lowered before online_locked is asked. With a vote open, the tally is run again in place of the
// plain wake-up.
StreamGuard::~StreamGuard() {
    std::lock_guard lock(s_->mu);
    auto it = s_->streams.find(guest_);
    if (it != s_->streams.end() && it->second > 0) --it->second;
    if (!s_->online_locked(guest_)) s_->typing_clear_locked(guest_);
    if (!s_->vote) {
        s_->changed_locked();
        s_->wake_locked();
    } else {
        s_->vote_tally_locked();
    }
}

std::variant<StreamOpen, HttpReply> stream_open(const std::shared_ptr<HostState>& s, const HttpRequest& req, Seat seat) {
    const std::string& guest = seat.guest;
    auto& count = s->streams[guest];
    // A guest may hold two streams; a third is refused before the count is raised, so the refusal
    // has nothing to undo.
    if (count >= 2) return core::error_reply(429, "too_many_streams");
    ++count;
    s->changed_locked();
    s->wake_locked();
    StreamOpen open;
    open.cursor.guest = guest;
    open.cursor.headers = req.headers;
    open.first = guest_view_message_locked(*s, open.cursor);
    open.wake = s->wake.subscribe(s->runtime().io_executor());
    open.guard = std::make_unique<StreamGuard>(guest, s);
    return open;
}

HttpReply stream_head() {
    HttpReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    for (const auto& [n, v] : core::no_store_headers()) core::set_header(r, n, v);
    return r;
}

// The coroutine owns `open`, and with it the guard, so every way out lowers the stream count.
core::Task<void> stream_run(std::shared_ptr<HostState> s, StreamOpen open, StreamWrite write) {
    auto first = write("data: " + open.first + "\n\n");
    if (!co_await std::move(first)) co_return;
    const auto idle = s->env().timeouts.keep_alive;
    for (;;) {
        auto wait = wake_wait(open.wake, idle);
        const WakeResult woke = co_await std::move(wait);
        if (woke == WakeResult::Closed) break;
        if (woke == WakeResult::Idle) {
            auto ping = write(":\n\n");
            if (!co_await std::move(ping)) co_return;
            continue;
        }
        // The lock lives only in the block below and is gone before the write: a std::mutex must
        // not be held across a co_await, which may resume on another thread.
        std::string next;
        {
            std::lock_guard lock(s->mu);
            if (s->stopped) break;
            // The token may have stopped naming this guest since the stream opened; then it ends
            // without another view.
            auto id = s->bearer_locked(open.cursor.headers);
            if (!id || *id != open.cursor.guest) break;
            next = guest_view_message_locked(*s, open.cursor);
        }
        // dump() escapes line feeds inside strings, so the JSON fits one data line and the blank
        // line ends the event.
        auto sent = write("data: " + next + "\n\n");
        if (!co_await std::move(sent)) co_return;
    }
    // The loop is also left for a lost seat or a closed channel, so the flag is read again: only a
    // stopped host earns the final event.
    bool stopped;
    {
        std::lock_guard lock(s->mu);
        stopped = s->stopped;
    }
    if (stopped) {
        auto last = write("event: stopped\n\n");
        co_await std::move(last);
    }
}

}  // namespace ovik::multiplayer
