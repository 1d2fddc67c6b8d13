/*
 * Turns the table's shared state into what guests and the host page read, and answers questions
 * the routes ask while holding `mu`. A request's bearer token is resolved to a guest id here, and
 * the number of open streams per guest decides who is online. That in turn sets how many voters a
 * ballot has. Changes reach the page through `emit` and waiting tasks through `wake_locked`.
 */
#include "multiplayer/host/host_state.hpp"

#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "multiplayer/host/secrets.hpp"

namespace ovik::multiplayer {

Json guest_msg_json(const GuestMsg& m) {
    Json j{{"idx", m.idx}, {"role", m.role}, {"html", m.html}};
    // Unset optionals leave their key out instead of writing null; pairs become two-element
    // arrays.
    if (m.image) j["image"] = *m.image;
    if (m.image_size) j["image_size"] = Json::array({m.image_size->first, m.image_size->second});
    if (m.avatar) j["avatar"] = *m.avatar;
    if (m.name) j["name"] = *m.name;
    if (m.swipe) j["swipe"] = Json::array({m.swipe->first, m.swipe->second});
    return j;
}

Json guest_view_json(const GuestView& v, bool with_messages) {
    Json j{{"open", v.open},         {"title", v.title},   {"busy", v.busy},
           {"streaming", v.streaming}, {"waiting", v.waiting}, {"status", v.status}};
    if (v.avatar) j["avatar"] = *v.avatar;
    if (v.speaker) j["speaker"] = *v.speaker;
    Json msgs = Json::array();
    if (with_messages)
        for (const auto& m : v.messages) msgs.push_back(guest_msg_json(m));
    j["messages"] = std::move(msgs);
    return j;
}

HostState::HostState(HostEnv env, std::vector<Guest> g, std::vector<Invite> i, unsigned s)
    : guests(std::move(g)), invites(std::move(i)), seats(s), env_(std::move(env)) {}

std::uint64_t HostState::now_secs() const {
    return core::unix_secs(env_.clock ? env_.clock->now() : std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point HostState::steady_now() const {
    return env_.clock ? env_.clock->steady() : std::chrono::steady_clock::now();
}

void HostState::emit(const std::string& event, const ipc::EventPayload& payload) const {
    if (env_.events) env_.events->emit(event, payload);
}

std::optional<std::string> HostState::bearer_locked(const core::HttpHeaders& headers) const {
    const std::string* value = nullptr;
    // The name is compared in lower case only, and the first match is the one used.
    for (const auto& [name, v] : headers)
        if (name == "authorization") {
            value = &v;
            break;
        }
    if (value == nullptr) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    if (value->size() < 7 || !value->starts_with("Bearer ")) return std::nullopt;
    const std::string computed = secret_hash(std::string_view(*value).substr(7));
    for (const auto& g : guests) {
        // A guest with an empty hash can never match, and lengths must agree before the bytes are
        // compared.
        if (g.token_hash.empty() || g.token_hash.size() != computed.size()) continue;
        if (equal_all_bytes(g.token_hash, computed)) return g.id;
    }
    return std::nullopt;
}

// Null when the id isn't seated. The pointer goes into `guests`, so adding or removing a guest may
// leave it dangling.
Guest* HostState::guest_locked(const std::string& id) {
    for (auto& g : guests)
        if (g.id == id) return &g;
    return nullptr;
}

bool HostState::online_locked(const std::string& id) const {
    auto it = streams.find(id);
    return it != streams.end() && it->second > 0;
}

bool HostState::key_taken_locked(const std::string& guest, const std::string& key) const {
    auto it = taken.find(guest);
    if (it == taken.end()) return false;
    for (const auto& k : it->second)
        if (k == key) return true;
    return false;
}

void HostState::key_remember_locked(const std::string& guest, const std::string& key) {
    auto& q = taken[guest];
    // The oldest key falls out first: after a 33rd key the first one counts as new again.
    q.push_back(key);
    while (q.size() > 32) q.pop_front();
}

ipc::EventPayload HostState::typing_marks_json_locked() const {
    ipc::EventPayload j = ipc::EventPayload::object();
    for (const auto& [player, mark] : typing) j[player] = mark.place;
    return j;
}

bool HostState::typing_clear_locked(const std::string& player) {
    // Without a mark nothing is emitted, so repeated clears stay silent.
    if (typing.erase(player) == 0) return false;
    emit("mp://typing", typing_marks_json_locked());
    return true;
}

std::size_t HostState::vote_voters_locked() const {
    // Starts at one for the host; with three guests of whom two are online the result is 3.
    std::size_t n = 1;
    for (const auto& g : guests) n += online_locked(g.id);
    return n;
}

std::optional<HostState::VoteView> HostState::vote_view_locked(const std::string& viewer) const {
    if (!vote) return std::nullopt;
    VoteView v{vote->id, vote->proposer, vote->by, vote->label, vote->yes.size(), vote->no.size(), vote_voters_locked(), {}};
    // `mine` stays empty for a viewer who has not voted.
    if (vote->yes.contains(viewer)) v.mine = true;
    else if (vote->no.contains(viewer)) v.mine = false;
    return v;
}

void HostState::vote_tally_locked() {
    if (!vote) return;
    const std::size_t n = vote_voters_locked();
    std::optional<bool> passed;
    // Needs a strict majority of the voters: with 5, three yes votes decide (6 > 5); with 4, two
    // do not (4 > 4 fails) and the vote stays open.
    if (2 * vote->yes.size() > n) passed = true;
    else if (2 * vote->no.size() > n) passed = false;
    if (passed) {
        // Copied because the reset destroys the vote before the event is sent.
        const std::string id = vote->id;
        vote.reset();
        emit("mp://vote", ipc::EventPayload{{"id", id}, {"passed", *passed}});
    }
    // Runs for an undecided vote too, so new counts are announced.
    changed_locked();
    wake_locked();
}

std::string first_chars(std::string_view text, std::size_t chars) { return std::string(core::utf8_prefix(text, chars)); }

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx): C3 A9 counts as one character.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace ovik::multiplayer
