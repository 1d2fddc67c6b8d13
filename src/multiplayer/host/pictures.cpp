// Pictures for guests: only what the hosted table refers to at the moment of the request.
// Files and cards are read with the host lock released, on the blocking pool.
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/persona.hpp"
#include "multiplayer/host/routes.hpp"

namespace ovik::multiplayer {

namespace {

// Applies only to a picture that a guest may see merely because the view's text mentions it; see
// `limited` in route_image.
constexpr std::size_t kInlineLimit = 3145728;

// The type can be free text from a card's data URI. A line break in it would end the header early,
// so a control character turns the reply into an error.
HttpReply picture_response(const std::string& type, const std::vector<std::uint8_t>& bytes) {
    for (unsigned char c : type)
        if (c < 32 || c == 127) return core::internal_error_response("failed to parse header value");
    HttpReply r;
    r.headers = {{"content-type", type}, {"cache-control", "private, max-age=3600"}};
    r.body.assign(bytes.begin(), bytes.end());
    return r;
}

HttpReply none() { return core::error_reply(404, "none"); }

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed or cut-off escape stays as written: "%41%2" gives "A%2". The decoded bytes may not
// be UTF-8, so the result is repaired at the end.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return core::utf8_lossy(out);
}

// Looks in the text being streamed as well as in the finished messages. User messages are skipped,
// so a key written in one opens no picture.
bool view_mentions_picture(const GuestView& v, const std::string& key) {
    for (const auto& m : v.messages) {
        if (m.role == "user") continue;
        for (const auto& k : picture_keys_in(m.html))
            if (k == key) return true;
    }
    for (const auto& k : picture_keys_in(v.streaming))
        if (k == key) return true;
    return false;
}

// Must be called with the host lock released, as it suspends until the blocking pool has run the
// reader. Gives nothing when no reader is set.
core::Task<std::optional<std::pair<std::string, std::vector<std::uint8_t>>>> read_stored(std::shared_ptr<HostState> s,
                                                                                          std::string key) {
    const auto reader = s->env().pictures.stored;
    if (!reader) co_return std::nullopt;
    auto task = s->runtime().run_blocking([reader, key]() { return reader(key); });
    co_return co_await std::move(task);
}

}  // namespace

std::vector<std::string> picture_keys_in(std::string_view text) {
    static constexpr std::string_view scheme = "ovik-img";
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (keys.size() < 8) {
        auto at = text.find(scheme, pos);
        if (at == std::string_view::npos) break;
        // Moved on before any check, so every `continue` below makes progress and the loop ends.
        pos = at + scheme.size();
        std::string_view rest = text.substr(pos);
        if (rest.size() < 11) continue;
        std::size_t skip;
        if (rest.starts_with(".localhost/")) skip = 11;
        else if (rest.starts_with("://localhost/")) skip = 13;
        else continue;
        rest = rest.substr(skip);
        const auto end = rest.find_first_of("\"'?#&<> \t\r\n)");
        const std::string key = percent_decode(rest.substr(0, end));
        if (key.empty() || key.size() > 128) continue;
        // Tested after decoding, so an escaped separator cannot slip through: "a%2Fb" becomes
        // "a/b" and is dropped.
        if (!std::all_of(key.begin(), key.end(), key_char)) continue;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
    }
    return keys;
}

// Tries the sources in order: a guest's own avatar, a stored chat picture, then a card. A guest's
// avatar is answered under the lock because `g` points into the locked state; the other two are
// only permitted there and read afterwards.
core::Task<HttpReply> route_avatar(std::shared_ptr<HostState> s, std::string id, Seat seat) {
    {
        // Held here, and released before the picture is read.
        const std::unique_lock lock = std::move(seat.lock);
        if (Guest* g = s->guest_locked(id)) {
            auto pic = data_uri_picture(g->persona.avatar);
            if (!pic) co_return none();
            co_return picture_response(pic->first, pic->second);
        }
        if (!guest_picture_allowed_locked(*s, id)) co_return none();
    }
    if (id.size() >= 8 && id.starts_with("chatimg_")) {
        auto task = read_stored(s, id);
        auto pic = co_await std::move(task);
        if (!pic) co_return none();
        co_return picture_response(pic->first, pic->second);
    }
    const auto card = s->env().pictures.card;
    if (!card) co_return none();
    // A card that throws counts as no picture, so the guest gets a 404 instead of a failed
    // request.
    auto task = s->runtime().run_blocking([card, id]() -> std::optional<std::string> {
        try {
            return card(id);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    auto uri = co_await std::move(task);
    if (!uri || !uri->starts_with("data:")) co_return none();
    std::string_view rest = std::string_view(*uri).substr(5);
    auto sep = rest.find(";base64,");
    if (sep == std::string_view::npos) co_return none();
    auto bytes = core::base64_decode(rest.substr(sep + 8));
    if (!bytes) co_return none();
    // Unlike a guest's avatar, a card's picture may name any type; picture_response still refuses
    // one with control characters.
    co_return picture_response(std::string(rest.substr(0, sep)), *bytes);
}

// A key is served if a message carries it as its image, if the host's list holds it, or if the
// view's text mentions it. Permission is settled under the lock, and the read follows without it.
core::Task<HttpReply> route_image(std::shared_ptr<HostState> s, std::string key, Seat seat) {
    bool limited = false;
    {
        // Held here, and released before the picture is read.
        const std::unique_lock lock = std::move(seat.lock);
        bool allowed = false;
        for (const auto& m : s->view.messages)
            if (m.image && *m.image == key) allowed = true;
        if (!allowed) {
            const bool in_pics = std::find(s->pics.begin(), s->pics.end(), key) != s->pics.end();
            if (view_mentions_picture(s->view, key)) {
                allowed = true;
                // Being in the list lifts the size limit, so only a key known from text alone
                // stays limited.
                limited = !in_pics;
            } else if (in_pics) {
                allowed = true;
            }
        }
        // Same reply as for a picture that cannot be read, so the guest cannot tell the two apart.
        if (!allowed) co_return none();
    }
    auto task = read_stored(s, key);
    auto pic = co_await std::move(task);
    if (!pic) co_return none();
    // The size is known only after the read, so this check cannot join the ones above.
    if (limited && pic->second.size() > kInlineLimit) co_return core::error_reply(413, "too_big");
    co_return picture_response(pic->first, pic->second);
}

}  // namespace ovik::multiplayer
