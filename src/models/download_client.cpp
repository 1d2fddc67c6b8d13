/*
 * Sends GET requests through the shared HTTP engine and follows redirects itself, so that a
 * caller's rule can judge each target before it is contacted. A call to get runs one request per
 * hop; each hop yields either an answer whose head has arrived or a failure with its text. The
 * answer owns its exchange, and its body is then pulled piece by piece by whoever holds it. The
 * redirect rules at the end compare the parsed, lower-cased scheme and host, not the raw URL text.
 */
#include "models/download_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"

namespace ovik::models {
namespace {

// Scheme and host of an absolute URL, both lower-cased; nothing when it does not parse.
std::optional<std::pair<std::string, std::string>> scheme_and_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> out;
    // With no flags set, libcurl does not guess a scheme, so a URL such as "host/path" fails to
    // parse and gives nothing.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            out.emplace(core::ascii_lower(scheme), core::ascii_lower(host));
        // libcurl allocated both strings, so they go back through curl_free; a part that was not
        // fetched is still null, which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// Other 3xx codes, such as 300 and 304, are handed to the caller as plain answers.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool is_connect_failure(int code, bool connected) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return true;
        // A timeout counts as a failed connection only if none was made; after that it means the
        // transfer stalled.
        case CURLE_OPERATION_TIMEDOUT: return !connected;
        default: return false;
    }
}

// "name: value" as a header pair.
std::pair<std::string, std::string> header_pair(const std::string& line) {
    // Splits at the first colon, so "Range: bytes=0-" gives "Range" and "bytes=0-", and a value
    // may hold colons of its own. A line without a colon becomes a name with an empty value.
    const auto colon = line.find(':');
    if (colon == std::string::npos) return {line, ""};
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    return {line.substr(0, colon), value};
}

}  // namespace

void curl_global_once() {
    static std::once_flag once;
    // The first result is kept, so when set-up fails, later calls throw the same text without
    // trying again.
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw Error(curl_easy_strerror(result));
}

HttpAnswer::HttpAnswer(std::unique_ptr<core::HttpExchange> exchange) : x_(std::move(exchange)) {}
HttpAnswer::~HttpAnswer() = default;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): piece is the awaiting caller's, which awaits this where it is made
core::Task<BodySource::Read> HttpAnswer::next_piece(std::string& piece) {
    const auto step = co_await x_->next_piece(piece);
    if (step == core::HttpExchange::Step::Piece) co_return Read::Piece;
    co_return step == core::HttpExchange::Step::End ? Read::End : Read::Failed;
}

core::Task<std::optional<std::string>> HttpAnswer::read_all(std::size_t cap) {
    std::string body;
    std::string piece;
    for (;;) {
        const Read read = co_await next_piece(piece);
        switch (read) {
            case Read::Piece:
                // Checked before appending, so the body never grows past cap; a body of exactly
                // cap bytes is still accepted.
                if (body.size() + piece.size() > cap) co_return std::nullopt;
                body += piece;
                break;
            case Read::End: co_return body;
            case Read::Failed: co_return std::nullopt;
        }
    }
}

DownloadClient::DownloadClient(core::HttpEngine& engine, RedirectCheck check, DownloadClientOptions options)
    : engine_(&engine), check_(std::move(check)), options_(options) {}

DownloadClient download_client(core::HttpEngine& engine, RedirectCheck check, DownloadClientOptions options) {
    curl_global_once();
    return DownloadClient(engine, std::move(check), options);
}

core::Task<DownloadClient::Result> DownloadClient::get(std::string url, std::vector<std::string> headers) const {
    std::string target = url;
    // followed counts the redirects already taken. With max_redirects at 10, the hops at 0 to 9
    // may be followed, and the eleventh answer is returned even if it redirects again.
    for (int followed = 0;; ++followed) {
        auto one = get_one(target, headers);
        Result r = co_await std::move(one);
        auto* answer = std::get_if<std::unique_ptr<HttpAnswer>>(&r);
        if (!answer) co_return r;
        const HttpAnswer& a = **answer;
        // Without a rule no redirect is followed. The rule sees redirect targets only, never the
        // URL that get was called with.
        if (!is_redirect_status(a.status()) || a.location().empty() || followed >= options_.max_redirects || !check_ ||
            !check_(a.location()))
            co_return r;
        target = a.location();
    }
}

core::Task<DownloadClient::Result> DownloadClient::get_one(std::string url, std::vector<std::string> headers) const {
    core::HttpSpec spec;
    spec.method = "GET";
    spec.url = url;
    spec.user_agent = "qel-vode/" + core::app_version();
    spec.connect_timeout = options_.connect_timeout;
    // No limit on the whole transfer; only a read that stalls for the idle time fails.
    spec.idle_timeout = options_.read_idle_timeout;
    spec.buffer_size = 64L * 1024;
    for (const auto& h : headers) spec.headers.push_back(header_pair(h));
    auto x = std::make_unique<core::HttpExchange>(*engine_, std::move(spec));

    if (co_await x->head() != core::HttpExchange::Step::Ready) {
        const auto causes = x->failure_causes();
        // The second cause is preferred when there is one; the first is the fallback.
        std::string text = !causes[1].empty() ? causes[1] : causes[0];
        // The transfer ended well without a head (curl left no detail of its own).
        if (x->failure_code() == CURLE_GOT_NOTHING && causes[1].empty()) text = "the server sent no answer";
        co_return SendFailure{is_connect_failure(x->failure_code(), x->connected()), text};
    }

    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not. The head's values are copied out right after, so the accessors need no call to the
    // exchange.
    auto answer = std::unique_ptr<HttpAnswer>(new HttpAnswer(std::move(x)));
    answer->status_ = answer->x_->status();
    answer->url_ = url;
    answer->length_ = answer->x_->content_length();
    answer->location_ = answer->x_->redirect_url();
    co_return answer;
}

bool redirect_allowed_code_host(const core::CodeHost& host, const std::string& url) {
    auto sh = scheme_and_host(url);
    if (!sh || sh->first != host.secure_scheme) return false;
    const std::string& h = sh->second;
    if (h == core::ascii_lower(host.web_host) || h == core::ascii_lower(host.api_host)) return true;
    // The leading dot makes this a match on whole labels: for the domain "example.com",
    // "a.example.com" passes, while "badexample.com" and "example.com" itself do not.
    const std::string suffix = "." + core::ascii_lower(host.user_content_domain);
    return h.size() > suffix.size() && h.ends_with(suffix);
}

bool redirect_allowed_https(const core::ModelHub& hub, const std::string& url) {
    auto sh = scheme_and_host(url);
    return sh && sh->first == hub.secure_scheme;
}

}  // namespace ovik::models
