#pragma once
// The guest routes' shared extraction rules: the JSON body rule of the six JSON routes and
// the raw-body reading of the others.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/http_message.hpp"
#include "core/http_replies.hpp"
#include "core/json_strict.hpp"
#include "multiplayer/host/records.hpp"

namespace ovik::multiplayer {

using core::HttpReply;
using core::HttpRequest;

inline constexpr std::size_t kBodyLimit = 431445;

// The text an offer shows for the peer: empty for loopback (or no address), the IPv4 form of
// an IPv4-mapped address, else the address's usual text without the port.
std::string client_ip_text(const std::string& address);

// The JSON body rule: the record, or the framework's plain-text refusal (415, 413, 400, 422).
template <class T>
std::variant<T, HttpReply> json_body(const HttpRequest& req);

// A raw body parsed as JSON (only white space may follow), or nothing.
std::optional<Json> raw_json(std::string_view body);

// The query's value of `name`: nothing when missing, the 400 refusal when given twice.
std::variant<std::string, HttpReply> query_param(const HttpRequest& req, const std::string& name);

namespace detail {
// A JSON body's refusals known before it is parsed: the content type, then a body over the cap.
std::optional<HttpReply> json_head_refusal(const HttpRequest& req, bool too_long);
std::optional<HttpReply> json_body_refusal(const HttpRequest& req, Json& out);
HttpReply deserialize_refusal(const std::string& what);
}  // namespace detail

template <class T>
std::variant<T, HttpReply> json_body(const HttpRequest& req) {
    Json doc;
    if (auto refused = detail::json_body_refusal(req, doc)) return std::move(*refused);
    try {
        return ipc::ArgDecoder<T>::decode(doc);
    } catch (const std::exception& e) {
        return detail::deserialize_refusal(e.what());
    }
}

}  // namespace ovik::multiplayer
