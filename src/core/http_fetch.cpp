/*
 * Carries one request through a single HttpExchange and folds the result into a FetchOutcome.
 * Headers are checked first, then the request moves into an HttpSpec, the head is awaited, and the
 * body is gathered piece by piece until End. A transfer that ends before its head leaves
 * `answered` false with both error texts; one that breaks later keeps its status and headers and
 * sets `body_error`.
 */
#include "core/http_fetch.hpp"

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"

namespace ovik::core {
namespace {

void fail(FetchOutcome& out, const std::string& url, const std::vector<std::string>& causes) {
    out.answered = false;
    out.error = "error sending request for url (" + url + ")";
    out.error_chain = error_chain_text(out.error, causes);
}

}  // namespace

std::optional<std::string> FetchOutcome::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequal(k, name)) return v;
    return std::nullopt;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
Task<FetchOutcome> http_fetch(HttpEngine& engine, FetchRequest request, std::chrono::seconds timeout,
                              std::stop_token abort) {
    FetchOutcome out;
    // Checked before the exchange exists, so one bad header fails the request with nothing sent.
    for (const auto& h : request.headers) {
        if (!http_header_ok(h)) {
            fail(out, request.url, {"invalid HTTP header"});
            co_return out;
        }
    }
    HttpSpec spec;
    spec.method = request.method;
    spec.url = request.url;
    spec.headers = std::move(request.headers);
    spec.body = std::move(request.body);
    spec.form = std::move(request.form);
    spec.user_agent = "qel-vode/" + app_version();
    // Zero or less becomes 1 ms, so it never reaches the engine as 0; 30 s becomes 30000 ms.
    spec.total_timeout = std::chrono::milliseconds(timeout.count() <= 0 ? 1 : timeout.count() * 1000);

    HttpExchange exchange(engine, std::move(spec), std::move(abort));
    using Step = HttpExchange::Step;
    const Step head = co_await exchange.head();
    if (head != Step::Ready) {
        fail(out, request.url, head == Step::Aborted ? std::vector<std::string>{"the request was cancelled"}
                                                     : exchange.failure_causes());
        co_return out;
    }
    out.answered = true;
    out.status = exchange.status();
    out.headers = exchange.headers();
    if (request.head_only) {
        exchange.abort();
        co_return out;
    }
    std::string piece;
    for (;;) {
        const Step step = co_await exchange.next_piece(piece);
        if (step == Step::End) break;
        if (step != Step::Piece) {
            out.body_error = "error decoding response body";
            // Pieces already gathered are dropped, also after an abort: a body is either whole, or
            // empty with `body_error` set.
            out.body.clear();
            break;
        }
        out.body += piece;
    }
    co_return out;
}

}  // namespace ovik::core
