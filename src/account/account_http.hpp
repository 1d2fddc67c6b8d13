#pragma once
// The one road of every request to the account service: a fresh client with a 25-second
// timeout, the fixed base URL followed by a path, an optional bearer token and JSON body, one
// send, then the status, the Retry-After seconds and the body text. Also the word a refused
// sign-up or sign-in becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_engine.hpp"
#include "core/http_fetch.hpp"

namespace ovik::account {

inline constexpr std::uint64_t kAccountTimeoutSecs = 25;

struct AccountAnswer {
    std::uint16_t status = 0;
    std::string body;  // UTF-8, invalid sequences replaced
    std::optional<std::uint64_t> retry_after;
};

// "Unsupported request method." for anything but GET, POST, PUT and DELETE.
core::FetchRequest account_request_build(const std::string& base, const std::string& method, const std::string& path,
                                         std::optional<std::string> body, std::optional<std::string> bearer);

// Any status is an answer; no answer throws ovik::Error with the client's text.
core::Task<AccountAnswer> account_send(core::HttpEngine& http, core::FetchRequest request);

// A POST of a JSON body (no bearer unless given), sent through account_send.
core::FetchRequest account_post(const std::string& base, const std::string& path, std::string body,
                                std::optional<std::string> bearer = std::nullopt);

// The seconds of a Retry-After value, or nothing (dates, signs other than '+', overflow).
std::optional<std::uint64_t> retry_after_parse(std::string_view value);

// "email_busy", "too_many_attempts", "bad_email", "weak_password", "invalid_credentials" or
// "unreachable".
std::string auth_refusal(long status, std::string_view body);

// The `code` member of a JSON object body, or nothing.
std::optional<std::string> answer_code(std::string_view body);

}  // namespace ovik::account
