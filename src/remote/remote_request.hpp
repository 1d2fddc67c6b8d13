#pragma once
// One request to the phone server as the routes see it (header names in lower case), and the
// reply forms shared by the routes besides those of guest_reply.hpp.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/guest_reply.hpp"

namespace ovik::remote {

struct RemoteRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after '?', undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer_ip;  // without the port; IPv4-mapped IPv6 written as IPv4
    bool body_too_long = false;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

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
JsonBody json_body(const RemoteRequest& req);
HttpReply shape_refusal(const std::string& why);

}  // namespace ovik::remote
