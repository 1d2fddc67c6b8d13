#include "models/http_stream.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/ascii.hpp"
#include "models/download_client.hpp"

namespace ovik::models {
namespace {

std::string_view trim_ows(std::string_view s) {
    auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && ows(s.back())) s.remove_suffix(1);
    return s;
}

long clamp_ms(std::chrono::milliseconds d) {
    const auto n = d.count();
    if (n < 1) return 1;
    return n > LONG_MAX ? LONG_MAX : static_cast<long>(n);
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"), or 0.
long status_of(std::string_view line) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    long code = 0;
    for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

struct HttpStream::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool added = false;
    curl_slist* header_list = nullptr;
    curl_slist* pin_list = nullptr;
    const std::optional<std::vector<IpAddr>>* allowed = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    HeaderPairs headers;  // of the response being received
    long status = 0;
    bool head_done = false;

    std::string piece;
    bool has_piece = false;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    bool started = false;

    ~Transfer() {
        if (multi && easy && added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
        curl_slist_free_all(pin_list);
    }

    static void wake(void* self) { curl_multi_wakeup(static_cast<Transfer*>(self)->multi); }

    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (n == 0) return 0;
        if (t->has_piece) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->piece.assign(data, n);
        t->has_piece = true;
        return n;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (t->head_done) return n;  // trailers of a chunked body
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            t->headers.clear();
            t->status = status_of(line);
        } else if (line == "\r\n" || line == "\n") {
            // An interim 1xx head is followed by the real one.
            if (t->status < 100 || t->status >= 200) t->head_done = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            t->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
        }
        return n;
    }

    static curl_socket_t on_open_socket(void* self, curlsocktype, struct curl_sockaddr* addr) {
        auto* t = static_cast<Transfer*>(self);
        if (t->allowed != nullptr && t->allowed->has_value()) {
            IpAddr ip;
            if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
                std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
            } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
                ip.v6 = true;
                std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
            } else {
                return CURL_SOCKET_BAD;
            }
            const auto& list = **t->allowed;
            if (std::find(list.begin(), list.end(), ip) == list.end()) return CURL_SOCKET_BAD;
        }
        return ::socket(addr->family, addr->socktype, addr->protocol);
    }
};

HttpStream::HttpStream(TransferSpec spec, std::shared_ptr<AbortSignal> abort)
    : spec_(std::move(spec)), abort_(std::move(abort)), t_(std::make_unique<Transfer>()) {}

HttpStream::~HttpStream() {
    if (abort_ && t_->started) abort_->detach();
}

HttpStream::Step HttpStream::pump(bool want_head) {
    Transfer& t = *t_;
    if (!t.started) {
        t.started = true;
        curl_global_once();
        t.easy = curl_easy_init();
        t.multi = curl_multi_init();
        if (t.easy == nullptr || t.multi == nullptr) {
            t.done = true;
            t.result = CURLE_FAILED_INIT;
            return Step::Failed;
        }
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, spec_.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        if (!spec_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, spec_.user_agent.c_str());
        if (spec_.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(spec_.connect_timeout));
        if (spec_.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(*spec_.total_timeout));
        if (spec_.no_proxy) {
            // An empty proxy disables every proxy, those named by the environment included.
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        }
        for (const auto& pin : spec_.pinned) t.pin_list = curl_slist_append(t.pin_list, pin.c_str());
        if (t.pin_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.pin_list);
        if (spec_.allowed_peers) {
            t.allowed = &spec_.allowed_peers;
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        }

        const std::string& m = spec_.method;
        if (m == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (m == "GET" && !spec_.body) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
            if (spec_.body || m == "POST") {
                // spec_ outlives the transfer, so curl may read the body in place.
                const char* data = spec_.body ? spec_.body->data() : "";
                curl_easy_setopt(e, CURLOPT_POST, 1L);
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec_.body ? spec_.body->size() : 0));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
            }
        }
        // Only the caller's headers: no form content type for a body, no 100-continue wait.
        bool has_type = false, has_expect = false;
        for (const auto& [name, value] : spec_.headers) {
            has_type |= core::ascii_iequal(name, "Content-Type");
            has_expect |= core::ascii_iequal(name, "Expect");
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        const bool sends_body = m != "HEAD" && (spec_.body || m == "POST");
        if (sends_body && !has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        if (sends_body && !has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
        if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        if (curl_multi_add_handle(t.multi, e) != CURLM_OK) {
            t.done = true;
            t.result = CURLE_FAILED_INIT;
            return Step::Failed;
        }
        t.added = true;
        if (abort_) abort_->attach(&Transfer::wake, &t);
    }

    if (abort_ && abort_->fired()) return Step::Aborted;
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
        t.done = true;
        t.result = CURLE_RECV_ERROR;
        return Step::Ready;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            t.done = true;
            t.result = msg->data.result;
        }
    }
    if (t.done || t.has_piece || (want_head && t.head_done)) return Step::Ready;
    curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    if (abort_ && abort_->fired()) return Step::Aborted;
    return Step::Ready;
}

HttpStream::Step HttpStream::wait_head() {
    Transfer& t = *t_;
    while (!t.head_done && !t.done) {
        if (pump(true) == Step::Aborted) return Step::Aborted;
    }
    if (!t.head_done) {
        if (t.result == CURLE_OK) t.result = CURLE_GOT_NOTHING;
        return Step::Failed;
    }
    status_ = t.status;
    headers_ = t.headers;
    return Step::Ready;
}

HttpStream::Step HttpStream::next_piece(std::string& piece) {
    Transfer& t = *t_;
    for (;;) {
        if (abort_ && abort_->fired()) return Step::Aborted;
        if (t.has_piece) {
            piece.swap(t.piece);
            t.piece.clear();
            t.has_piece = false;
            if (t.paused) {
                t.paused = false;
                curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over the next piece at once
            }
            return Step::Piece;
        }
        if (t.done) return t.result == CURLE_OK ? Step::End : Step::Failed;
        if (pump(false) == Step::Aborted) return Step::Aborted;
    }
}

std::optional<std::string> HttpStream::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (core::ascii_iequal(k, name)) return v;
    return std::nullopt;
}

std::optional<std::uint64_t> HttpStream::content_length() const {
    if (t_->easy == nullptr) return std::nullopt;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        return static_cast<std::uint64_t>(length);
    return std::nullopt;
}

std::optional<IpAddr> HttpStream::peer() const {
    if (t_->easy == nullptr) return std::nullopt;
    char* ip = nullptr;
    if (curl_easy_getinfo(t_->easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr || *ip == '\0')
        return std::nullopt;
    return IpAddr::parse(ip);
}

std::vector<std::string> HttpStream::failure_causes() const {
    const std::string summary = curl_easy_strerror(t_->result);
    std::string detail = t_->error;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // curl sometimes ends its detail with the summary again.
    if (detail.ends_with(": " + summary)) detail.resize(detail.size() - summary.size() - 2);
    return {summary, detail};
}

bool HttpStream::timed_out() const { return t_->result == CURLE_OPERATION_TIMEDOUT; }

}  // namespace ovik::models
