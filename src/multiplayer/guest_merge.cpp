/*
 * Rebuilds whole views from the partial ones a host sends. SseBuffer gathers raw bytes and hands
 * out one complete event per call, while merge_view fills a view's JSON with the talk, game and
 * messages kept in MergeState and returns the finished text. That state carries over from view to
 * view, so views must be merged in the order they arrive. Data that is refused leaves the state as
 * it was.
 */
#include "multiplayer/guest_merge.hpp"

#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::multiplayer {

namespace {

using Json = nlohmann::json;

// A whole number of zero or more.
std::optional<std::uint64_t> whole(const Json* j) {
    if (j == nullptr) return std::nullopt;
    if (j->is_number_unsigned()) return j->get<std::uint64_t>();
    if (j->is_number_integer() && j->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j->get<std::int64_t>());
    return std::nullopt;
}

const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> merge_view(MergeState& state, std::string_view data) {
    Json v;
    try {
        v = core::json_read_strict(data, 128);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only objects merge; anything else would reach the page half-merged.
    if (!v.is_object()) return std::nullopt;
    if (auto* view = member(v, "view"); view && !view->is_object()) return std::nullopt;

    if (auto* talk = member(v, "talk"); talk && talk->is_array()) {
        std::uint64_t last = 0;
        if (!state.talk.empty()) last = whole(member(state.talk.back(), "seq")).value_or(0);
        for (const auto& entry : *talk) {
            auto seq = whole(member(entry, "seq"));
            // last stays at the newest line kept before this view: with 7 kept, an incoming 6, 7,
            // 8 adds just 8. Lines without a seq are dropped.
            if (seq && *seq > last) state.talk.push_back(entry);
        }
        if (state.talk.size() > 200) state.talk.erase(state.talk.begin(), state.talk.end() - 200);
        if (!state.talk.empty()) v["talk"] = state.talk;
    }

    if (auto* game = member(v, "game")) {
        // Null ends the game, while a missing key means unchanged and gets the kept game filled in
        // below.
        if (game->is_null()) state.game.reset();
        else state.game = *game;
    } else if (state.game) {
        v["game"] = *state.game;
    }

    if (auto* msgs = member(v, "msgs")) {
        // A copy, because the erase below destroys what msgs points to.
        Json delta = *msgs;
        v.erase("msgs");
        const std::uint64_t base = whole(member(delta, "base")).value_or(0);
        const auto from = whole(member(delta, "from"));
        std::vector<Json> kept;
        for (auto& m : state.messages) {
            auto idx = whole(member(m, "idx"));
            // Keeps the window from base up to, not including, from: idx 3 to 9 with base 5 and
            // from 8 leaves 5, 6, 7, and the items follow.
            if (idx && *idx >= base && (!from || *idx < *from)) kept.push_back(std::move(m));
        }
        if (auto* items = member(delta, "items"); items && items->is_array())
            for (const auto& item : *items) kept.push_back(item);
        state.messages = std::move(kept);
        v["view"]["messages"] = state.messages;
    } else {
        // Without a delta the view's own list replaces the kept one, and a view without a list
        // empties it.
        state.messages.clear();
        if (auto* view = member(v, "view"))
            if (auto* list = member(*view, "messages"); list && list->is_array())
                state.messages.assign(list->begin(), list->end());
    }
    return v.dump();
}

bool SseBuffer::append(std::string_view piece) {
    buf_.append(piece);
    return buf_.size() <= kLimit;
}

std::optional<SseBuffer::Event> SseBuffer::next() {
    // Resume the search one byte back, so a pair split across pieces is found.
    const std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
    const auto end = buf_.find("\n\n", from);
    if (end == std::string::npos) {
        scanned_ = buf_.size();
        return std::nullopt;
    }
    const std::string raw = buf_.substr(0, end + 2);
    buf_.erase(0, end + 2);
    scanned_ = 0;
    // Decoded once the event is whole, so a character split across two pieces is not damaged.
    const std::string text = core::utf8_lossy(raw);
    Event ev;
    std::vector<std::string> data;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "event: stopped") {
            ev.stopped = true;
            return ev;
        }
        if (line.starts_with("data:")) {
            std::string rest = line.substr(5);
            if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            data.push_back(std::move(rest));
        }
    }
    if (!data.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i) joined += '\n';
            joined += data[i];
        }
        ev.data = std::move(joined);
    }
    // An event without data lines, such as a keep-alive comment, still returns an Event, so the
    // caller can tell it from an incomplete buffer.
    return ev;
}

}  // namespace ovik::multiplayer
