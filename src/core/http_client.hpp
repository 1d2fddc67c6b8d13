#pragma once
// The blocking face of the HTTP engine, for code that runs on the blocking pool: each request
// is a transfer on the engine with libcurl's defaults (TLS verification on, redirects not
// followed, proxies from the environment), the program's user agent and one total timeout.
// A call waits on the engine, so it must never be made on an I/O thread (it throws
// std::logic_error there).
//
// A client belongs to one operation: build it, make that operation's requests, drop it. It is
// not shared between threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_engine.hpp"

namespace ovik::core {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // as received, in order
    std::string body;     // empty when a body sink took it

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Takes the body piece by piece as it arrives; answering false abandons the request.
using HttpBodySink = std::function<bool(std::string_view chunk)>;

class HttpClient {
public:
    HttpClient(HttpClient&& other) noexcept = default;
    HttpClient& operator=(HttpClient&& other) noexcept = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any status is an answer; a failure to get one (connect, TLS, timeout, a body cut short)
    // throws ovik::Error with the failure's chain of messages (error_chain_text).
    HttpResponse get(const std::string& url, const HttpHeaders& headers = {});
    HttpResponse post(const std::string& url, std::string body, const HttpHeaders& headers = {});
    // With a sink, the body goes to the sink instead of the response.
    HttpResponse send(const ClientRequest& request, const HttpBodySink& sink = {});

    const std::string& user_agent() const { return user_agent_; }
    std::chrono::seconds timeout() const { return timeout_; }

private:
    friend HttpClient build_http_client(HttpEngine& engine, std::uint64_t timeout_secs);
    HttpClient(HttpEngine& engine, std::string user_agent, std::chrono::seconds timeout)
        : engine_(&engine), user_agent_(std::move(user_agent)), timeout_(timeout) {}

    HttpEngine* engine_;
    std::string user_agent_;
    std::chrono::seconds timeout_;
};

// A new client whose requests each end after `timeout_secs` seconds in all, from the start of
// sending until the whole body has arrived. Throws ovik::Error with the library's message when
// the client cannot be made.
HttpClient build_http_client(HttpEngine& engine, std::uint64_t timeout_secs);

// False for a header whose name is empty or holds a space, ':' or a control character, or whose
// value holds CR, LF or NUL: it could end its line early and smuggle further headers in.
bool http_header_ok(const std::pair<std::string, std::string>& header);

}  // namespace ovik::core
