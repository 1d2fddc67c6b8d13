/*
 * Builds complete HTTP/1.1 replies in memory; a JSON value that fails to serialise leaves by the
 * same plain-text 500 path as other errors.
 */
#include "core/http_reply.hpp"

#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "core/error.hpp"

namespace ovik::core {
namespace http = boost::beast::http;

namespace {

HttpReply text_response(http::status status, std::string body) {
    HttpReply res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    // Sets Content-Length from the body's size, so it has to come after the body is assigned.
    res.prepare_payload();
    return res;
}

}  // namespace

HttpReply json_body(const nlohmann::json& value) {
    std::string text;
    try {
        // Written out before the 200 reply is made, so a throw leaves no half-built reply behind.
        text = value.dump();
    } catch (const std::exception& e) {
        return internal_error_response(e);
    }
    HttpReply res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
}

HttpReply internal_error_response(const std::exception& e) {
    return text_response(http::status::internal_server_error, error_text(e));
}

}  // namespace ovik::core
