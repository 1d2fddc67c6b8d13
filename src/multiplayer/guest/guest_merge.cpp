/*
 * Turns each partial view of a stream into a whole one, and cuts the stream's bytes into events.
 * SseBuffer collects pieces until an event is complete; the event's data then goes to merge_view,
 * which updates the kept texts in MergeState and splices them into the new view's JSON. Events
 * must be merged in arrival order with one state per connection, because each delta builds on what
 * the earlier ones left.
 */
#include "multiplayer/guest/guest_merge.hpp"

#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::multiplayer {

namespace {

using Json = nlohmann::json;

// A whole number of zero or more.
std::optional<std::uint64_t> whole(const Json* j) {
    // A missing member, a negative number and a float such as 2.0 all give nothing; 5 gives 5.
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

using Kept = MergeState::Kept;

// Writes a view as dump() would, with chosen members taken from kept texts instead.
class ViewWriter {
public:
    explicit ViewWriter(std::string& out) : out_(out), ser_(nlohmann::detail::output_adapter<char, std::string>(out), ' ') {}

    // Compact output with non-ASCII characters kept as UTF-8. The serializer and the direct
    // appends write to the same string, so the order of calls is the order of the text.
    void value(const Json& j) { ser_.dump(j, false, false, 0); }
    void list(const std::vector<Kept>& items) {
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out_ += ',';
            out_ += items[i].text;
        }
        out_ += ']';
    }
    // `splice` writes the member itself and answers true, or answers false to have it dumped.
    template <class Splice>
    void object(const Json& obj, Splice&& splice) {
        out_ += '{';
        bool first = true;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (!first) out_ += ',';
            first = false;
            // The key goes through the serializer too, so quotes and control characters in it are
            // escaped.
            value(Json(it.key()));
            out_ += ':';
            if (!splice(it.key())) value(it.value());
        }
        out_ += '}';
    }

private:
    std::string& out_;
    nlohmann::detail::serializer<Json> ser_;
};

// An upper bound for list(): two brackets and one comma per item. Items of 5 and 7 bytes give 16,
// while the list takes 15.
std::size_t text_size(const std::vector<Kept>& items) {
    std::size_t n = items.size() + 2;
    for (const auto& k : items) n += k.text.size();
    return n;
}

}  // namespace

std::optional<std::string> merge_view(MergeState& state, std::string_view data) {
    Json v;
    try {
        // Both the parse and the two shape checks come before the first write to `state`, so
        // rejected data leaves it as it was.
        v = core::json_read_strict(data, 128);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only objects merge; anything else would reach the page half-merged.
    if (!v.is_object()) return std::nullopt;
    if (auto* view = member(v, "view"); view && !view->is_object()) return std::nullopt;

    // Members written from the kept texts; each holds a placeholder in `v` where dump() puts it.
    bool splice_talk = false, splice_game = false, splice_messages = false;

    if (auto* talk = member(v, "talk"); talk && talk->is_array()) {
        const std::uint64_t last = state.talk.empty() ? 0 : state.talk.back().key.value_or(0);
        for (const auto& entry : *talk) {
            auto seq = whole(member(entry, "seq"));
            if (seq && *seq > last) state.talk.push_back({seq, entry.dump()});
        }
        // Drops the oldest lines: with 205 held, the first 5 go.
        if (state.talk.size() > 200) state.talk.erase(state.talk.begin(), state.talk.end() - 200);
        splice_talk = !state.talk.empty();
    }

    // An explicit null clears the kept game, a value replaces it, and a missing member means
    // unchanged, so the kept text is spliced in.
    if (auto* game = member(v, "game")) {
        if (game->is_null()) state.game.reset();
        else state.game = game->dump();
    } else if (state.game) {
        v["game"] = nullptr;
        splice_game = true;
    }

    if (auto* msgs = member(v, "msgs")) {
        // Taken out before the erase, because `msgs` points into `v`. The member itself must not
        // reach the page.
        const Json delta = std::move(*msgs);
        v.erase("msgs");
        const std::uint64_t base = whole(member(delta, "base")).value_or(0);
        const auto from = whole(member(delta, "from"));
        // Keeps the messages with base <= idx < from, or everything from `base` on when `from` is
        // missing; messages without an idx go. With 0 to 9 held, base 2 and from 8, messages 2 to
        // 7 stay and the delta's items follow them.
        std::erase_if(state.messages, [&](const Kept& m) { return !(m.key && *m.key >= base && (!from || *m.key < *from)); });
        if (auto* items = member(delta, "items"); items && items->is_array())
            for (const auto& item : *items) state.messages.push_back({whole(member(item, "idx")), item.dump()});
        // Creates `view` when the data has none. The check at the top has ruled out a `view` of
        // another type, on which this indexing would throw.
        v["view"]["messages"] = nullptr;
        splice_messages = true;
    } else {
        // Without a delta the data carries the full list, so the kept messages are replaced, not
        // extended.
        state.messages.clear();
        if (auto* view = member(v, "view"))
            if (auto* list = member(*view, "messages"); list && list->is_array()) {
                state.messages.reserve(list->size());
                for (const auto& m : *list) state.messages.push_back({whole(member(m, "idx")), m.dump()});
                splice_messages = true;
            }
    }

    std::string out;
    // Room for the received text plus the spliced texts, so that long lists do not make the string
    // grow again and again.
    out.reserve(data.size() + (splice_talk ? text_size(state.talk) : 0) + (splice_messages ? text_size(state.messages) : 0) +
                (splice_game ? state.game->size() : 0));
    ViewWriter w(out);
    w.object(v, [&](const std::string& key) {
        if (key == "talk" && splice_talk) {
            w.list(state.talk);
            return true;
        }
        if (key == "game" && splice_game) {
            out += *state.game;
            return true;
        }
        if (key == "view" && splice_messages) {
            w.object(v["view"], [&](const std::string& inner) {
                if (inner != "messages") return false;
                w.list(state.messages);
                return true;
            });
            return true;
        }
        return false;
    });
    return out;
}

// The piece is stored even when the answer is false. The limit covers everything buffered,
// including complete events not yet taken by next().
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
    // The bytes after the event have not been searched yet, so the next search starts at the
    // front.
    scanned_ = 0;
    // Decoded only once the event is whole, so a character split across two pieces is joined again
    // first.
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
        // Ends the event at once; its data lines, before or after this one, are not returned.
        if (line == "event: stopped") {
            ev.stopped = true;
            return ev;
        }
        if (line.starts_with("data:")) {
            std::string rest = line.substr(5);
            // Just one space after the colon belongs to the framing; further spaces are data.
            if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            data.push_back(std::move(rest));
        }
    }
    // An event without data lines still comes back, with `data` unset, so that the caller can tell
    // it from "no complete event yet".
    if (!data.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i) joined += '\n';
            joined += data[i];
        }
        ev.data = std::move(joined);
    }
    return ev;
}

}  // namespace ovik::multiplayer
