#pragma once
// A guest's request as the routes see it, independent of the HTTP server, and the shared
// extraction rules: the JSON body rule of the six JSON routes and the raw-body reading of the
// others.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_strict.hpp"
#include "multiplayer/records.hpp"
#include "remote/guest_reply.hpp"

namespace ovik::multiplayer {

using remote::HttpReply;

inline constexpr std::size_t kBodyLimit = 431445;

struct GuestRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<remote::Header> headers;  // names in lower case, in arrival order
    std::string body;
    bool body_too_long = false;  // the body passed kBodyLimit and was not read
    std::string client_ip;       // see client_ip_text
};

// The text an offer shows for the peer: empty for loopback (or no address), the IPv4 form of
// an IPv4-mapped address, else the address's usual text without the port.
std::string client_ip_text(const std::string& address);

const std::string* header_of(const GuestRequest& req, const std::string& name);

// The JSON body rule: the record, or the framework's plain-text refusal (415, 413, 400, 422).
template <class T>
std::variant<T, HttpReply> json_body(const GuestRequest& req);

// A raw body parsed as JSON (only white space may follow), or nothing.
std::optional<Json> raw_json(std::string_view body);

// The query's value of `name`: nothing when missing, the 400 refusal when given twice.
std::variant<std::string, HttpReply> query_param(const GuestRequest& req, const std::string& name);

namespace detail {
std::optional<HttpReply> json_body_refusal(const GuestRequest& req, Json& out);
HttpReply deserialize_refusal(const std::string& what);
}  // namespace detail

template <class T>
std::variant<T, HttpReply> json_body(const GuestRequest& req) {
    Json doc;
    if (auto refused = detail::json_body_refusal(req, doc)) return std::move(*refused);
    try {
        return ipc::ArgDecoder<T>::decode(doc);
    } catch (const std::exception& e) {
        return detail::deserialize_refusal(e.what());
    }
}

}  // namespace ovik::multiplayer
