/*
 * Answers picture requests in coroutines that check the query, do the vault and disk work through
 * run_blocking, and build the reply after the await. The input check of the image-key route and
 * the route itself both go through img_query, so the two refuse by the same rules. An exception
 * inside the blocking work becomes an empty result, which the routes turn into a placeholder or a
 * 404. The shared state's mutex is taken only in picture(), to read the cache setting.
 */
#include "remote/views/pictures.hpp"

#include <mutex>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "media/placeholder.hpp"
#include "media/thumbnail.hpp"
#include "remote/views/library_views.hpp"
#include "remote/serving/sessions.hpp"
#include "storage/card_art.hpp"

namespace ovik::remote {

namespace {

constexpr std::string_view kImgPrefix = "/api/img/";

// A reply with no body that must not be cached, so a picture stored later is not hidden behind a
// remembered miss.
HttpReply store_empty(unsigned status) {
    HttpReply r;
    r.status = status;
    r.headers = no_store_headers();
    return r;
}

HttpReply picture(RemoteShared& s, std::string mime, std::vector<std::uint8_t> bytes) {
    bool cache = false;
    {
        // The lock covers just the flag; the copy of the picture's bytes below runs without it, so
        // a large picture does not hold up other users of the shared state.
        std::lock_guard lock(s.mu);
        cache = s.cache_avatars;
    }
    HttpReply r;
    r.headers = {{"content-type", std::move(mime)}, {"cache-control", picture_cache_control(cache)}};
    r.body.assign(bytes.begin(), bytes.end());
    return r;
}

}  // namespace

// Both lifetimes are in seconds, three days or one hour, and both are private, so shared caches
// between server and phone do not keep the picture.
std::string picture_cache_control(bool cache_avatars) {
    return cache_avatars ? "private, max-age=259200" : "private, max-age=3600";
}

// Turns each %XX into one byte and copies the rest unchanged; a '+' stays a plus here, unlike in a
// query string. "a%20b" gives "a b", and an empty segment gives an empty string.
std::optional<std::string> path_segment_decode(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Two characters must follow the percent sign: with "%4" the size is 2 and i + 2 is 2, so
        // the text is refused before an index could run past the end.
        if (i + 2 >= segment.size()) return std::nullopt;
        const int hi = core::hex_digit_value(segment[i + 1]), lo = core::hex_digit_value(segment[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%41" the digits are 4 and 1, giving 4 * 16 + 1 = 65, the letter A.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked on the whole result because one character may span several escapes: %C3%A9 is valid
    // together, while %FF alone is refused.
    if (!core::valid_utf8(out)) return std::nullopt;
    return out;
}

namespace {

struct ImgQuery {
    std::string key;
    std::map<std::string, std::string> query;
};

std::variant<ImgQuery, HttpReply> img_query(const HttpRequest& req) {
    // The path must start with the prefix, as its length is cut off without a check; substr throws
    // when the path is shorter than that.
    auto key = path_segment_decode(std::string_view(req.path).substr(kImgPrefix.size()));
    if (!key) return plain_reply(400, "Invalid URL: Cannot parse `key` with value as UTF-8");
    auto decoded = query_fields(req, {"thumb", "anim"});
    if (auto* refused = std::get_if<HttpReply>(&decoded)) return std::move(*refused);
    return ImgQuery{std::move(*key), std::get<0>(std::move(decoded))};
}

}  // namespace

std::optional<HttpReply> img_input(const HttpRequest& req) { return refusal_of(img_query(req)); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> img_route(core::Runtime& rt, PictureSources src, std::shared_ptr<RemoteShared> s, HttpRequest req) {
    auto read = img_query(req);
    if (auto* refused = std::get_if<HttpReply>(&read)) co_return std::move(*refused);
    auto& [key_text, q] = std::get<ImgQuery>(read);
    const std::optional<std::string> key = key_text;
    // Only the exact value "1" switches an option on; "true" or an empty value counts as off.
    const bool thumb = q.contains("thumb") && q["thumb"] == "1";
    const bool anim = q.contains("anim") && q["anim"] == "1";
    const vault::Vault* vault = s->env.vault;
    // The job captures the key and flags by value and the vault and sources as raw pointers, so
    // what those point to must outlive it.
    auto work = rt.run_blocking([vault, src, k = *key, thumb, anim]() -> std::optional<media::ServedPicture> {
        try {
            return media::image_thumb_make(*vault, *src.images, k, thumb, anim);
        } catch (const std::exception&) {
            return std::nullopt;  // a picture that cannot be opened counts as nothing stored
        }
    });
    auto found = co_await std::move(work);
    if (found) co_return picture(*s, std::move(found->mime), std::move(found->bytes));
    HttpReply r;
    // A missing theme background is reported as a 404, while any other missing key gets the
    // placeholder art, so a picture element still has something to show.
    if (key->starts_with("theme_bg_")) {
        r.status = 404;
        r.headers = {{"cache-control", "no-store"}};
        co_return r;
    }
    const auto& art = media::placeholder_picture();
    // The placeholder is not to be stored, or the phone could keep showing it after a real picture
    // exists under the same key.
    r.headers = {{"content-type", "image/webp"}, {"cache-control", "no-store"}};
    r.body.assign(art.begin(), art.end());
    co_return r;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> image_route(core::Runtime& rt, PictureSources src, std::shared_ptr<RemoteShared> s, HttpRequest req) {
    auto decoded = query_fields(req, {"key"}, "key");
    if (auto* refused = std::get_if<HttpReply>(&decoded)) co_return std::move(*refused);
    auto& q = std::get<0>(decoded);
    const vault::Vault* vault = s->env.vault;
    auto work = rt.run_blocking([vault, src, k = q["key"]]() -> std::optional<media::ServedPicture> {
        try {
            // Both flags are off, so this route asks for neither a thumbnail nor an animated form.
            return media::image_thumb_make(*vault, *src.images, k, false, false);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    auto found = co_await std::move(work);
    if (!found) co_return store_empty(404);
    co_return picture(*s, std::move(found->mime), std::move(found->bytes));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<HttpReply> avatar_route(core::Runtime& rt, PictureSources src, std::shared_ptr<RemoteShared> s, HttpRequest req) {
    auto decoded = query_fields(req, {"card"}, "card");
    if (auto* refused = std::get_if<HttpReply>(&decoded)) co_return std::move(*refused);
    auto& q = std::get<0>(decoded);
    vault::Vault* vault = s->env.vault;
    auto work = rt.run_blocking([vault, src, id = q["card"]]() -> std::optional<std::string> {
        try {
            return storage::card_image_get(*src.images, *vault, *src.db, id);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    const auto uri = co_await std::move(work);
    if (!uri || uri->size() <= 4 || !uri->starts_with("data:")) co_return store_empty(404);
    // The search starts after "data:". For "data:image/png;base64,..." the marker is at 14, so the
    // type is the 9 characters from 5 and the payload starts at 14 + 8 = 22.
    const auto marker = uri->find(";base64,", 5);
    if (marker == std::string::npos) co_return store_empty(404);
    auto bytes = core::base64_decode(std::string_view(*uri).substr(marker + 8));
    if (!bytes) co_return store_empty(404);
    co_return picture(*s, uri->substr(5, marker - 5), std::move(*bytes));
}

}  // namespace ovik::remote
