#pragma once
// One whole request on the HTTP engine, awaited from a coroutine on the I/O loop: the
// asynchronous face of build_http_client's rules (the program's user agent, one total timeout
// covering the body, TLS verified, no redirect followed). Any status is an answer; no answer
// is a failure with two texts: the client's own message, and that message with its causes.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_engine.hpp"

namespace ovik::core {

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
    std::vector<HttpFormPart> form;  // a multipart body instead of `body`
    // Ends once the head has arrived: the body is neither waited for nor read.
    bool head_only = false;
};

struct FetchOutcome {
    bool answered = false;
    long status = 0;
    HttpHeaders headers;
    std::string body;                       // raw bytes as received
    std::optional<std::string> body_error;  // the body could not be read whole (own text)
    std::string error;                      // no answer: the own text
    std::string error_chain;                // no answer: with its causes

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

Task<FetchOutcome> http_fetch(HttpEngine& engine, FetchRequest request, std::chrono::seconds timeout,
                              std::stop_token abort = {});

}  // namespace ovik::core
