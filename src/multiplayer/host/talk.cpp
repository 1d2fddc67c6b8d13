// The table chat: a short numbered log beside the story, never written into the chat.
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/persona.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

namespace {

// Tabs and carriage returns are dropped like the other controls; line feeds stay.
std::string clean_line(std::string_view text) {
    // Trimming comes last, because dropping a control character at an end can expose spaces behind
    // it.
    const std::string kept = strip_controls(core::utf8_lossy(text), true);
    return std::string(core::trim_unicode_space(kept));
}

}  // namespace

// Checks and posts one line for host and guests alike; a refusal comes back as the word that
// callers pass on. Length is measured after cleaning, and refused lines do not use up the player's
// allowance.
std::variant<TalkMsg, std::string> say_line_locked(HostState& s, const std::string& player, const std::string& name,
                                                   const std::string& text) {
    std::string cleaned = clean_line(text);
    if (cleaned.empty()) return std::string("empty");
    if (char_count(cleaned) > 1000) return std::string("too_long");
    const std::uint64_t now = s.now_secs();
    auto& times = s.say_times[player];
    // A sliding window of 20 lines in 60 seconds: a line posted at second 100 stops counting at
    // second 160.
    std::erase_if(times, [&](std::uint64_t t) { return now >= t + 60; });
    if (times.size() >= 20) return std::string("slow_down");
    times.push_back(now);
    TalkMsg line{++s.talk_seq, player, first_chars(name, 64), std::move(cleaned), now * 1000};
    s.talk.push_back(line);
    while (s.talk.size() > 200) s.talk.pop_front();
    s.emit("mp://say", talk_json(line));
    s.typing_clear_locked(player);
    s.wake_locked();
    return line;
}

void host_say(HostState& s, const std::string& name, const std::string& text) {
    std::lock_guard lock(s.mu);
    auto result = say_line_locked(s, "host", name, text);
    if (auto* word = std::get_if<std::string>(&result)) throw Error(*word);
}

// Replaces the whole log, keeping the last 200 lines: of 250, the first 50 are skipped.
void host_talk(HostState& s, std::vector<TalkMsg> talk) {
    std::lock_guard lock(s.mu);
    const std::size_t skip = talk.size() > 200 ? talk.size() - 200 : 0;
    s.talk.assign(std::make_move_iterator(talk.begin() + static_cast<std::ptrdiff_t>(skip)),
                  std::make_move_iterator(talk.end()));
    // The counter only rises, so new lines are numbered above the loaded ones: at 12 with lines up
    // to 40 the next is 41, while at 50 it stays and the next is 51.
    for (const auto& line : s.talk) s.talk_seq = std::max(s.talk_seq, line.seq);
    s.wake_locked();
}

// The key is remembered only once the line is posted, so a refused line can be sent again under
// the same id. The prefix lets id 5 here and a turn's id 5 stand side by side in the one key
// store. Without an id, repeats are not recognised.
HttpReply route_say(HostState& s, SayBody body, Seat seat) {
    const std::string& guest = seat.guest;
    const std::string key = "say:" + first_chars(body.id, 64);
    if (!body.id.empty() && s.key_taken_locked(guest, key)) return repeat_reply();
    const Guest* g = s.guest_locked(guest);
    auto result = say_line_locked(s, guest, g ? g->persona.name : std::string(), body.text);
    if (auto* word = std::get_if<std::string>(&result)) return core::error_reply(*word == "slow_down" ? 429 : 400, *word);
    if (!body.id.empty()) s.key_remember_locked(guest, key);
    return ok_reply(202);
}

}  // namespace ovik::multiplayer
