#pragma once
// Responses shared by the program's HTTP servers (local API, phone, multiplayer host).
#include <exception>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

namespace ovik::core {

using HttpReply = boost::beast::http::response<boost::beast::http::string_body>;

// 200 with Content-Type "application/json" and the value written compactly, object members in
// the byte order of their names; a value that cannot be written (text that is not UTF-8) gives
// 500 "text/plain; charset=utf-8" with the writer's text.
HttpReply json_body(const nlohmann::json& value);

// 500 whose body is the error's display text.
HttpReply internal_error_response(const std::exception& e);

}  // namespace ovik::core
