// Requests that wait for the host page's model: a guest's draft of its line, and a text to
// one of the story's characters. Each leaves a pending entry with a one-shot answer channel
// and waits without the lock; whoever takes the entry out first acts.
#include "core/error.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/routes.hpp"
#include "multiplayer/host/secrets.hpp"

namespace ovik::multiplayer {

namespace {

using Pending = std::map<std::string, PendingAsk> HostState::*;

// Withdraws the pending entry when its request ends unanswered, and tells the page.
struct CancelGuard {
    std::string id;
    std::shared_ptr<HostState> s;
    // Which map holds the entry; drafts and texts share the waiting code this way.
    Pending field;
    const char* cancel_event;
    CancelGuard(std::string i, std::shared_ptr<HostState> st, Pending f, const char* e)
        : id(std::move(i)), s(std::move(st)), field(f), cancel_event(e) {}
    // A copy would withdraw the entry as soon as the first of the two is destroyed.
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;
    // Runs however the wait ends, also when the coroutine is destroyed while suspended. If done()
    // took the entry first, the erase finds nothing and no cancel event goes out; otherwise a
    // later answer finds nothing.
    ~CancelGuard() {
        std::lock_guard lock(s->mu);
        if (((*s).*field).erase(id) != 0) s->emit(cancel_event, ipc::EventPayload{{"id", id}});
    }
};

// Suspends until the page answers or the time runs out. No answer gives 408 with failed_word, a
// refusal by the page gives 502 with its word, and success gives the text.
core::Task<HttpReply> wait_answer(std::shared_ptr<HostState> s, std::string id, OneShot<PageAnswer>::Receiver rx,
                                  Pending field, const char* cancel_event, std::chrono::steady_clock::duration timeout,
                                  const char* failed_word) {
    CancelGuard guard(id, s, field, cancel_event);
    auto wait = rx.receive(timeout);
    auto answer = co_await std::move(wait);
    if (!answer) co_return core::error_reply(408, failed_word);
    if (!answer->ok) co_return core::error_reply(502, answer->value);
    co_return core::json_reply(core::no_store_headers(), Json{{"text", answer->value}});
}

// One pending ask per player and map: a waiting draft blocks a second draft but not a text. The
// caller holds the lock.
bool busy(const std::map<std::string, PendingAsk>& m, const std::string& player) {
    for (const auto& [id, ask] : m)
        if (ask.player == player) return true;
    return false;
}

// Delivers the page's answer to a pending ask. An answer for an unknown, timed-out or already
// answered id is ignored without an error.
void done(HostState& s, Pending field, const std::string& id, const std::optional<std::string>& text,
          const std::optional<std::string>& error, const char* default_word) {
    std::lock_guard lock(s.mu);
    auto& m = s.*field;
    auto it = m.find(id);
    if (it == m.end()) return;
    // Moved out first, since the erase destroys the entry.
    auto sender = std::move(it->second.sender);
    m.erase(it);
    PageAnswer answer;
    // An error wins over a text, and with neither the guest gets default_word.
    if (text && !error) answer = {true, first_chars(*text, 32768)};
    else answer = {false, error ? *error : std::string(default_word)};
    sender.send(std::move(answer));
}

}  // namespace

// The seat arrives with the host lock held. The checks all come before the time is recorded, so a
// refused draft does not count towards the limit of six.
core::Task<HttpReply> route_draft(std::shared_ptr<HostState> s, DraftBody body, Seat seat) {
    const std::string hint = std::move(body.hint);
    const std::string id = random_token(12);
    // Outlives the block below, so the receiver can be waited on after the lock is gone; done()
    // needs that lock to deliver the answer.
    std::optional<OneShot<PageAnswer>::Receiver> rx;
    {
        // Held here, and released before the wait.
        const std::unique_lock lock = std::move(seat.lock);
        const std::string& guest = seat.guest;
        if (hint.size() > 2048) co_return core::error_reply(413, "too_long");
        const std::uint64_t now = s->now_secs();
        if (!s->table.lend) co_return core::error_reply(403, "draft_off");
        if (!s->open.contains(guest)) co_return core::error_reply(409, "not_your_turn");
        if (busy(s->drafts, guest)) co_return core::error_reply(409, "draft_busy");
        auto& times = s->draft_times[guest];
        // A time leaves the list after 600 seconds: one taken at 1000 is dropped at 1600. Adding
        // to t instead of subtracting from now avoids an unsigned wrap if the clock steps back.
        std::erase_if(times, [&](std::uint64_t t) { return now >= t + 600; });
        if (times.size() >= 6) co_return core::error_reply(429, "slow_down");
        times.push_back(now);
        auto [sender, receiver] = OneShot<PageAnswer>::make(s->runtime().io_executor());
        // Stored before the event is raised, so an answer to it finds the entry.
        s->drafts.emplace(id, PendingAsk{guest, std::move(sender)});
        s->emit("mp://draft", ipc::EventPayload{{"id", id}, {"player", guest}, {"hint", hint}});
        rx.emplace(std::move(receiver));
    }
    auto task = wait_answer(s, id, std::move(*rx), &HostState::drafts, "mp://draft-cancel", s->env().timeouts.draft,
                            "draft_failed");
    co_return co_await std::move(task);
}

std::variant<TextBody, HttpReply> text_read(const HttpRequest& req) {
    if (req.body_too_long || req.body.size() > 16384) return core::error_reply(413, "too_long");
    auto doc = raw_json(req.body);
    if (!doc) return core::error_reply(400, "bad_request");
    TextBody out{std::string(), Json::array(), 0};
    if (doc->is_object()) {
        if (auto it = doc->find("who"); it != doc->end() && it->is_string()) out.who = first_chars(it->get<std::string>(), 80);
        if (auto it = doc->find("thread"); it != doc->end() && it->is_array()) out.thread = std::move(*it);
    }
    // Searches from the newest entry back and measures the last one from the user: after "hi", a
    // reply and "hello" the length is 5. Without such an entry it stays 0.
    for (auto it = out.thread.rbegin(); it != out.thread.rend(); ++it) {
        if (!it->is_object()) continue;
        auto from = it->find("from");
        if (from == it->end() || !from->is_string() || from->get<std::string>() != "user") continue;
        if (auto text = it->find("text"); text != it->end() && text->is_string()) out.length = char_count(text->get<std::string>());
        break;
    }
    // Also catches a body that is no object, which leaves who and thread empty.
    if (out.who.empty() || out.thread.empty() || out.thread.size() > 64) return core::error_reply(400, "bad_request");
    return out;
}

// Works like route_draft, but no open turn is needed, and the limits come from the table's texting
// rules.
core::Task<HttpReply> route_text(std::shared_ptr<HostState> s, TextBody body, Seat seat) {
    const std::string who = std::move(body.who);
    const Json thread = std::move(body.thread);
    const std::size_t length = body.length;
    const std::string id = random_token(12);
    std::optional<OneShot<PageAnswer>::Receiver> rx;
    {
        // Held here, and released before the wait.
        const std::unique_lock lock = std::move(seat.lock);
        const std::string& guest = seat.guest;
        const std::uint64_t now = s->now_secs();
        if (!s->table.texting) co_return core::error_reply(403, "texting_off");
        const TextRules rules = *s->table.texting;
        // A max_len of 0 means no limit.
        if (rules.max_len != 0 && length > rules.max_len) co_return core::error_reply(413, "too_long");
        if (busy(s->texts, guest)) co_return core::error_reply(409, "text_busy");
        auto& times = s->text_times[guest];
        std::erase_if(times, [&](std::uint64_t t) { return now >= t + 3600; });
        // A per_hour of 0 still allows one text in 3600 seconds.
        if (times.size() >= std::max<std::uint64_t>(rules.per_hour, 1)) co_return core::error_reply(429, "text_limit");
        times.push_back(now);
        auto [sender, receiver] = OneShot<PageAnswer>::make(s->runtime().io_executor());
        s->texts.emplace(id, PendingAsk{guest, std::move(sender)});
        s->emit("mp://text", ipc::EventPayload{{"id", id}, {"player", guest}, {"who", who}, {"thread", thread}});
        rx.emplace(std::move(receiver));
    }
    auto task = wait_answer(s, id, std::move(*rx), &HostState::texts, "mp://text-cancel", s->env().timeouts.text,
                            "text_failed");
    co_return co_await std::move(task);
}

void host_draft_done(HostState& s, const std::string& id, const std::optional<std::string>& text,
                     const std::optional<std::string>& error) {
    done(s, &HostState::drafts, id, text, error, "draft_failed");
}

void host_text_done(HostState& s, const std::string& id, const std::optional<std::string>& text,
                    const std::optional<std::string>& error) {
    done(s, &HostState::texts, id, text, error, "text_failed");
}

}  // namespace ovik::multiplayer
