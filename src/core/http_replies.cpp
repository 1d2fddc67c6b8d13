/*
 * Builds the JSON, plain-text and error replies. A JSON value is serialized in one place, which
 * turns a failure into a plain 500, and extra headers are set by replacement so that a name does
 * not appear twice.
 */
#include "core/http_replies.hpp"

#include <algorithm>
#include <exception>

#include "core/ascii.hpp"

namespace ovik::core {

const HttpHeaders& no_store_headers() {
    // Built once on first use; the reference stays good until the program's statics are destroyed.
    static const HttpHeaders headers{{"cache-control", "no-store, private"}, {"pragma", "no-cache"}};
    return headers;
}

void set_header(HttpReply& reply, const std::string& name, const std::string& value) {
    // Every earlier header of that name goes, and the new one is added at the end, so a replaced
    // header loses its place in the order.
    std::erase_if(reply.headers, [&](const HttpHeader& h) { return ascii_iequal(h.first, name); });
    reply.headers.emplace_back(name, value);
}

HttpReply json_status_reply(unsigned status, const HttpHeaders& headers, const nlohmann::json& value) {
    HttpReply reply;
    try {
        // dump() throws on a string that is not valid UTF-8. The reply is then the 500 with the
        // exception's text, without the caller's status or headers.
        reply.body = value.dump();
    } catch (const std::exception& e) {
        return internal_error_response(e.what());
    }
    reply.status = status;
    reply.headers.emplace_back("content-type", "application/json");
    // Set after the content type, so a "Content-Type" among `headers` replaces the default.
    for (const auto& [name, v] : headers) set_header(reply, name, v);
    return reply;
}

HttpReply json_reply(const HttpHeaders& headers, const nlohmann::json& value) {
    return json_status_reply(200, headers, value);
}

HttpReply json_text_response(std::string text) {
    HttpReply reply;
    // Taken as it stands, without being parsed; the status stays at the default 200.
    reply.body = std::move(text);
    reply.headers.emplace_back("content-type", "application/json");
    for (const auto& [name, v] : no_store_headers()) set_header(reply, name, v);
    return reply;
}

HttpReply error_reply(unsigned status, const std::string& word) {
    return json_status_reply(status, no_store_headers(), nlohmann::json{{"error", word}});
}

HttpReply internal_error_response(const std::string& text) {
    return plain_reply(500, text);
}

HttpReply plain_reply(unsigned status, std::string text) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(text);
    reply.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    return reply;
}

std::string string_from_str(std::string_view text) { return std::string(text); }

}  // namespace ovik::core
