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
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            out.emplace(core::ascii_lower(scheme), core::ascii_lower(host));
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool is_connect_failure(CURLcode code, CURL* easy) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return true;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            return connected == 0;
        }
        default: return false;
    }
}

}  // namespace

void curl_global_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw Error(curl_easy_strerror(result));
}

// One easy handle driven through its own multi handle, so the caller decides when to wait
// for more of the body. The write callback keeps one piece; while it is held the transfer is
// paused, so at most one piece is buffered whatever the file's size.
struct HttpAnswer::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::string piece;
    bool paused = false;
    bool head_done = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    ~Transfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (!t->piece.empty()) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->piece.assign(data, n);
        return n;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        const std::string_view line(data, n);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) t->head_done = true;  // an interim 1xx head is followed by another
        }
        return n;
    }

    // One round of the transfer; waits (bounded) only when the round brought nothing new.
    void pump(bool want_head) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            done = true;
            result = CURLE_RECV_ERROR;
            return;
        }
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg == CURLMSG_DONE) {
                done = true;
                result = m->data.result;
            }
        }
        if (done || !piece.empty() || (want_head && head_done)) return;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
};

HttpAnswer::HttpAnswer(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpAnswer::~HttpAnswer() = default;

BodySource::Read HttpAnswer::next_piece(std::string& piece) {
    for (;;) {
        if (!t_->piece.empty()) {
            piece.swap(t_->piece);
            t_->piece.clear();
            if (t_->paused) {
                t_->paused = false;
                curl_easy_pause(t_->easy, CURLPAUSE_CONT);  // may hand over the next piece at once
            }
            return Read::Piece;
        }
        if (t_->done) return t_->result == CURLE_OK ? Read::End : Read::Failed;
        t_->pump(false);
    }
}

std::optional<std::string> HttpAnswer::read_all(std::size_t cap) {
    std::string body;
    std::string piece;
    for (;;) {
        switch (next_piece(piece)) {
            case Read::Piece:
                if (body.size() + piece.size() > cap) return std::nullopt;
                body += piece;
                break;
            case Read::End: return body;
            case Read::Failed: return std::nullopt;
        }
    }
}

DownloadClient::DownloadClient(RedirectCheck check, DownloadClientOptions options)
    : check_(std::move(check)), options_(options) {}

DownloadClient download_client(RedirectCheck check, DownloadClientOptions options) {
    curl_global_once();
    return DownloadClient(std::move(check), options);
}

DownloadClient::Result DownloadClient::get(const std::string& url, const std::vector<std::string>& headers) const {
    std::string target = url;
    for (int followed = 0;; ++followed) {
        Result r = get_one(target, headers);
        auto* answer = std::get_if<std::unique_ptr<HttpAnswer>>(&r);
        if (!answer) return r;
        const HttpAnswer& a = **answer;
        if (!is_redirect_status(a.status()) || a.location().empty() || followed >= options_.max_redirects || !check_ ||
            !check_(a.location()))
            return r;
        target = a.location();
    }
}

DownloadClient::Result DownloadClient::get_one(const std::string& url, const std::vector<std::string>& headers) const {
    auto t = std::make_unique<HttpAnswer::Transfer>();
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi) return SendFailure{false, "the HTTP client could not be set up"};

    const std::string agent = "qel-vode/" + core::app_version();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
    // No limit on the whole transfer; only a read that stalls for the idle time fails.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.read_idle_timeout.count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpAnswer::Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpAnswer::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    for (const auto& h : headers) t->headers = curl_slist_append(t->headers, h.c_str());
    if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
        return SendFailure{false, "the HTTP client could not be set up"};

    while (!t->head_done && !t->done) t->pump(true);
    if (!t->head_done) {
        std::string text = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(t->result));
        if (t->done && t->result == CURLE_OK) text = "the server sent no answer";
        return SendFailure{is_connect_failure(t->result, e), text};
    }

    auto answer = std::unique_ptr<HttpAnswer>(new HttpAnswer(std::move(t)));
    CURL* easy = answer->t_->easy;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer->status_);
    answer->url_ = url;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        answer->length_ = static_cast<std::uint64_t>(length);
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer->location_ = location;
    return answer;
}

bool redirect_allowed_code_host(const core::CodeHost& host, const std::string& url) {
    auto sh = scheme_and_host(url);
    if (!sh || sh->first != host.secure_scheme) return false;
    const std::string& h = sh->second;
    if (h == core::ascii_lower(host.web_host) || h == core::ascii_lower(host.api_host)) return true;
    const std::string suffix = "." + core::ascii_lower(host.user_content_domain);
    return h.size() > suffix.size() && h.ends_with(suffix);
}

bool redirect_allowed_https(const core::ModelHub& hub, const std::string& url) {
    auto sh = scheme_and_host(url);
    return sh && sh->first == hub.secure_scheme;
}

}  // namespace ovik::models
