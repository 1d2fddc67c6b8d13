#pragma once
// The reply forms of the phone server's routes: those it shares with the multiplayer server
// (core/http_replies.hpp), and its own.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/http_message.hpp"
#include "core/http_replies.hpp"

namespace ovik::remote {

using core::HttpReply;
using core::HttpRequest;
using core::ReplyStream;
using Header = core::HttpHeader;

using core::error_reply;
using core::internal_error_response;
using core::json_reply;
using core::json_status_reply;
using core::json_text_response;
using core::no_store_headers;
using core::plain_reply;
using core::set_header;
using core::string_from_str;

// Status, the no-store headers, no content type, no body.
HttpReply empty_reply(unsigned status);
// A JSON reply with the no-store headers.
HttpReply json_store_reply(unsigned status, const nlohmann::json& value);

// A header value may hold TAB, space to '~' and bytes from 0x80; a reply carrying another
// byte becomes the 500 "failed to parse header value".
HttpReply header_checked(HttpReply reply);

// The three headers every routed reply carries, replacing any the handler set.
void remote_security_headers(HttpReply& reply);

}  // namespace ovik::remote

namespace ovik::remote {

// The framework-style JSON body reader: 415 (not application/json or +json), 400 (malformed)
// as plain-text refusals; the caller answers 422 for a wrong shape with shape_refusal().
struct JsonBody {
    std::optional<nlohmann::json> value;
    std::optional<HttpReply> refusal;
};
JsonBody json_body(const HttpRequest& req);
HttpReply shape_refusal(const std::string& why);
// The refusal of a reading that failed, or nothing: a row's input check made of its reader.
template <class T>
std::optional<HttpReply> refusal_of(std::variant<T, HttpReply> read) {
    if (auto* refused = std::get_if<HttpReply>(&read)) return std::move(*refused);
    return std::nullopt;
}
// 400 for a body that is not UTF-8 (the routes that read it as text).
std::optional<HttpReply> utf8_body_input(const HttpRequest& req);

}  // namespace ovik::remote
