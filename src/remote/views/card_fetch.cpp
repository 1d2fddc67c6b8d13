/*
 * Downloads one card picture on a phone's behalf and hands back its bytes. The request body passes
 * the UTF-8, JSON and path checks before any network call, since the path is appended to the
 * download address as it stands. Two routes are then tried in turn, and a header tells the phone
 * which one answered.
 */
#include "remote/views/card_fetch.hpp"

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "models/fetch_capped.hpp"
#include "remote/serving/sessions.hpp"

namespace ovik::remote {

namespace {

// The run is only checked, never converted to a number, so twenty digits cannot overflow.
bool digits(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Splits at the first slash, so a second one lands in the digits part and fails: "7/12" passes,
// "cards/7/12" does not.
bool ovik_card_path_ok(std::string_view path) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    const auto first = path.substr(0, slash), second = path.substr(slash + 1);
    return (first == "cards" || digits(first)) && digits(second);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<HttpReply> card_fetch_route(core::HttpEngine& http, std::string api_base, std::shared_ptr<RemoteShared>, HttpRequest req) {
    if (auto refused = utf8_body_input(req)) co_return std::move(*refused);
    const auto body = core::json_read_strict_or_discarded(req.body);
    // Looked up only in an object; the test below stops at is_object() before it compares or reads
    // the iterator.
    const auto path = body.is_object() ? body.find("path") : body.end();
    if (!body.is_object() || path == body.end() || !path->is_string()) co_return error_reply(400, "bad request");
    const std::string card = path->get<std::string>();
    if (!ovik_card_path_ok(card)) co_return error_reply(400, "not a card id");
    const char* routes[] = {"/ovik/v1/image/", "/pngapi/v1/image/"};
    std::string failure;
    // The first success returns at once; an Error moves on to the second route, and other
    // exceptions leave the coroutine.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            auto fetch = models::fetch_bytes_capped(http, api_base + routes[attempt] + card, std::nullopt);
            std::string bytes = co_await std::move(fetch);
            HttpReply r;
            r.headers = {{"content-type", "application/octet-stream"}, {"cache-control", "no-store"},
                         {"x-qel-st-fallback", attempt == 0 ? "0" : "1"}};
            r.body = std::move(bytes);
            co_return r;
        } catch (const Error& e) {
            failure = e.what();  // the first attempt's failure is dropped for the second
        }
    }
    co_return error_reply(502, failure);
}

}  // namespace ovik::remote
