/*
 * Checks and decodes what a guest's HTTP request carries before a route acts on it.
 * json_body_refusal runs the head checks, then a strict parse, and either fills the document or
 * returns a plain-text refusal; json_body in the header turns that document into a record.
 * raw_json and query_param read a body or a query directly. Nothing here touches the host's shared
 * state, so no lock is needed.
 */
#include "multiplayer/host/guest_request.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/form_decode.hpp"

namespace ovik::multiplayer {

std::string client_ip_text(const std::string& address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(address, ec);
    if (ec) return "";
    // Unwrapped before the loopback test, so a mapped loopback address also gives an empty text.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    if (a.is_loopback()) return "";
    return a.to_string();
}

namespace {

bool json_content_type(const std::string* value) {
    if (value == nullptr) return false;
    // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
    // The suffix rule below also admits types such as "application/problem+json".
    std::string mime = core::ascii_lower(value->substr(0, value->find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
    if (mime == "application/json") return true;
    return mime.starts_with("application/") && mime.ends_with("+json");
}

}  // namespace

namespace detail {

std::optional<HttpReply> json_head_refusal(const HttpRequest& req, bool too_long) {
    // The content type comes first, so a body both mistyped and too long gets 415.
    if (!json_content_type(req.find_header("content-type")))
        return core::plain_reply(415, "Expected request with `Content-Type: application/json`");
    if (too_long) return core::plain_reply(413, "Failed to buffer the request body: length limit exceeded");
    return std::nullopt;
}

std::optional<HttpReply> json_body_refusal(const HttpRequest& req, Json& out) {
    if (auto refused = json_head_refusal(req, req.body_too_long)) return refused;
    try {
        out = core::json_read_strict(req.body);
    } catch (const core::JsonDuplicateKey& e) {
        // A repeated key is a fault of the record, not of the JSON text.
        return deserialize_refusal(e.what());
    } catch (const Error& e) {
        return core::plain_reply(400, "Failed to parse the request body as JSON: " + std::string(e.what()));
    }
    return std::nullopt;
}

HttpReply deserialize_refusal(const std::string& what) {
    return core::plain_reply(422, "Failed to deserialize the JSON body into the target type: " + what);
}

}  // namespace detail

std::optional<Json> raw_json(std::string_view body) {
    try {
        return core::json_read_strict(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing name is refused with 400 just like a repeated one. Names are decoded before they are
// compared.
std::variant<std::string, HttpReply> query_param(const HttpRequest& req, const std::string& name) {
    std::optional<std::string> found;
    std::string_view q = req.query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = core::form_decode(pair.substr(0, eq));
        if (key != name) continue;
        // The loop runs on after a match to reach this check.
        if (found) return core::plain_reply(400, "Failed to deserialize query string: duplicate field `" + name + "`");
        // A bare name without "=" counts as present with an empty value.
        found = eq == std::string_view::npos ? "" : core::form_decode(pair.substr(eq + 1));
    }
    if (!found) return core::plain_reply(400, "Failed to deserialize query string: missing field `" + name + "`");
    return *found;
}

}  // namespace ovik::multiplayer
