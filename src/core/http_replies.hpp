#pragma once
// Replies of the servers that answer other devices' applications (multiplayer guests, the
// phone view): a JSON body written compact with sorted keys and two headers that forbid
// caching.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_message.hpp"

namespace ovik::core {

// cache-control "no-store, private", then pragma "no-cache".
const HttpHeaders& no_store_headers();

// The value's compact JSON (nlohmann's objects keep their keys in byte order) with
// content-type "application/json" and `headers` set last, replacing any of the same name.
HttpReply json_reply(const HttpHeaders& headers, const nlohmann::json& value);
HttpReply json_status_reply(unsigned status, const HttpHeaders& headers, const nlohmann::json& value);
// A finished JSON text as the body, with the same headers.
HttpReply json_text_response(std::string text);
// {"error": word} with the status and the no-store headers.
HttpReply error_reply(unsigned status, const std::string& word);
// Status 500 with the error's text.
HttpReply internal_error_response(const std::string& text);
// A plain-text refusal of the framework (no cache headers).
HttpReply plain_reply(unsigned status, std::string text);
std::string string_from_str(std::string_view text);

// Sets `name` to `value`, replacing an earlier header of that name (names compared
// case-insensitively).
void set_header(HttpReply& reply, const std::string& name, const std::string& value);

}  // namespace ovik::core
