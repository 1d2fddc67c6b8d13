/*
 * Turns a request into one transfer on the shared engine and waits for it step by step: first the
 * head, then the body piece by piece, until the end or a failure. The GET and POST shorthands go
 * through the same path, so header checks, timeout and error texts are alike for them. The
 * exchange lives inside that call, so returning or throwing also lets its transfer go.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"

namespace ovik::core {
namespace {

[[noreturn]] void fail(const std::string& url, const std::vector<std::string>& causes) {
    throw Error(error_chain_text("error sending request for url (" + url + ")", causes));
}

}  // namespace

// Where char is signed, bytes from 0x80 up compare below the space, so a name holding them is
// refused too. A value may hold such bytes, and tabs.
bool http_header_ok(const std::pair<std::string, std::string>& h) {
    if (h.first.empty()) return false;
    for (char c : h.first)
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    for (char c : h.second)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// A header present with an empty value gives an empty string, not nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequal(k, name)) return v;
    return std::nullopt;
}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers) {
    return send(ClientRequest{"GET", url, headers, std::nullopt});
}

HttpResponse HttpClient::post(const std::string& url, std::string body, const HttpHeaders& headers) {
    return send(ClientRequest{"POST", url, headers, std::move(body)});
}

HttpResponse HttpClient::send(const ClientRequest& request, const HttpBodySink& sink) {
    if (engine_ == nullptr) throw Error(curl_easy_strerror(CURLE_FAILED_INIT));
    for (const auto& h : request.headers)
        if (!http_header_ok(h)) throw Error("error sending request for url (" + request.url + "): invalid HTTP header");

    HttpSpec spec;
    spec.method = request.method;
    spec.url = request.url;
    spec.headers = request.headers;
    spec.body = request.body;
    spec.user_agent = user_agent_;
    // curl reads 0 as "no timeout"; a zero timeout here means the request cannot take any time.
    const auto secs = static_cast<std::uint64_t>(timeout_.count());
    // Saturates at LONG_MAX rather than overflow in the multiplication: 30 gives 30000 ms, 0 gives
    // 1 ms.
    spec.total_timeout = std::chrono::milliseconds(
        secs == 0 ? 1 : secs > static_cast<std::uint64_t>(LONG_MAX / 1000) ? LONG_MAX : static_cast<long>(secs * 1000));

    HttpExchange exchange(*engine_, std::move(spec));
    using Step = HttpExchange::Step;
    if (engine_->wait(exchange.head()) != Step::Ready) fail(request.url, exchange.failure_causes());

    HttpResponse response;
    response.status = exchange.status();
    response.headers = exchange.headers();
    std::string piece;
    for (;;) {
        // Each call swaps the buffer with the transfer's, so a sink's view holds only during its
        // call.
        const Step step = engine_->wait(exchange.next_piece(piece));
        if (step == Step::End) break;
        // Pieces a sink has already taken are not undone by a late failure.
        if (step != Step::Piece) fail(request.url, exchange.failure_causes());
        if (!sink) {
            response.body += piece;
        } else if (!sink(piece)) {
            // The transfer ends with the exchange, as curl's own write failure would end it.
            fail(request.url, {curl_easy_strerror(CURLE_WRITE_ERROR)});
        }
    }
    return response;
}

HttpClient build_http_client(HttpEngine& engine, std::uint64_t timeout_secs) {
    // Capped before the cast, since a count beyond the signed range would turn negative.
    const auto secs = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(timeout_secs, static_cast<std::uint64_t>(std::chrono::seconds::max().count()))));
    return HttpClient(engine, "qel-vode/" + app_version(), secs);
}

}  // namespace ovik::core
