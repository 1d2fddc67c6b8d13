/*
 * Builds the phone server's common replies and checks request bodies before a route uses them. The
 * body checks return a ready refusal for the route to send, and the header functions work on a
 * finished reply just before it goes out.
 */
#include "remote/serving/remote_request.hpp"

#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::remote {

HttpReply empty_reply(unsigned status) {
    HttpReply r;
    r.status = status;
    r.headers = no_store_headers();
    return r;
}

HttpReply json_store_reply(unsigned status, const nlohmann::json& value) {
    return json_status_reply(status, no_store_headers(), value);
}

// Nothing means the body may be used; a value is the refusal to send.
std::optional<HttpReply> utf8_body_input(const HttpRequest& req) {
    if (core::valid_utf8(req.body)) return std::nullopt;
    return plain_reply(400, "Request body didn't contain valid UTF-8");
}

// One bad byte replaces the whole reply, so the headers and body set earlier are gone with it.
HttpReply header_checked(HttpReply reply) {
    for (const auto& [name, value] : reply.headers)
        for (unsigned char c : value)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return plain_reply(500, "failed to parse header value");
    return reply;
}

// Belongs after the handler has run, since a header set later could override these.
void remote_security_headers(HttpReply& reply) {
    set_header(reply, "content-security-policy",
               "form-action 'none'; base-uri 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'");
    set_header(reply, "x-content-type-options", "nosniff");
    set_header(reply, "referrer-policy", "no-referrer");
}

}  // namespace ovik::remote

namespace ovik::remote {

namespace {

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "Application/Problem+JSON; charset=utf-8" is lowercased, cut at the semicolon and accepted by
// its "+json" ending; "text/json" is refused for its main type.
bool json_content_type(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string mime = lower(value->substr(0, value->find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(mime.begin());
    const auto slash = mime.find('/');
    if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
    const std::string sub = mime.substr(slash + 1);
    return sub == "json" || sub.ends_with("+json");
}

}  // namespace

// Exactly one of the two members is set. The content type is checked first, so a malformed body
// with the wrong type gets 415 and is not parsed.
JsonBody json_body(const HttpRequest& req) {
    if (!json_content_type(req.header("content-type")))
        return {std::nullopt, plain_reply(415, "Expected request with `Content-Type: application/json`")};
    auto value = core::json_read_strict_or_discarded(req.body);
    if (value.is_discarded()) return {std::nullopt, plain_reply(400, "Failed to parse the request body as JSON")};
    return {std::move(value), std::nullopt};
}

// For JSON that parsed but does not fit the route's type; `why` reaches the client as it is.
HttpReply shape_refusal(const std::string& why) {
    return plain_reply(422, "Failed to deserialize the JSON body into the target type: " + why);
}

}  // namespace ovik::remote
