#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>

#include "core/app_version.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"

namespace ovik::core {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A header that would end its line early could smuggle further headers into the request.
bool header_ok(const std::pair<std::string, std::string>& h) {
    if (h.first.empty()) return false;
    for (char c : h.first)
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    for (char c : h.second)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) throw Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        list = next;
    }
};

struct Transfer {
    HttpResponse response;
    const HttpBodySink* sink = nullptr;
    std::exception_ptr sink_failure;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->sink == nullptr || !*t->sink) {
        t->response.body.append(data, n);
        return n;
    }
    try {
        return (*t->sink)(std::string_view(data, n)) ? n : 0;
    } catch (...) {
        t->sink_failure = std::current_exception();
        return 0;
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after an interim 1xx): only the final one's headers count.
        t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequal(k, name)) return v;
    return std::nullopt;
}

HttpClient::HttpClient(CURL* curl, std::string user_agent, std::chrono::seconds timeout)
    : curl_(curl), user_agent_(std::move(user_agent)), timeout_(timeout) {}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : curl_(std::exchange(other.curl_, nullptr)), user_agent_(std::move(other.user_agent_)), timeout_(other.timeout_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        curl_ = std::exchange(other.curl_, nullptr);
        user_agent_ = std::move(other.user_agent_);
        timeout_ = other.timeout_;
    }
    return *this;
}

HttpClient::~HttpClient() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

void HttpClient::apply_base_options() {
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, user_agent_.c_str());
    // curl reads 0 as "no timeout"; a zero timeout here means the request cannot take any time.
    const auto secs = static_cast<std::uint64_t>(timeout_.count());
    const long ms = secs == 0 ? 1L : secs > static_cast<std::uint64_t>(LONG_MAX / 1000) ? LONG_MAX : static_cast<long>(secs * 1000);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, ms);
    // Timeouts must not rely on signals: requests run on many threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // Only HTTP(S): curl would otherwise also read file:// and speak FTP, SMB and the like for
    // addresses that the page or a peer hands in.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers) {
    return send(HttpRequest{"GET", url, headers, std::nullopt});
}

HttpResponse HttpClient::post(const std::string& url, std::string body, const HttpHeaders& headers) {
    return send(HttpRequest{"POST", url, headers, std::move(body)});
}

HttpResponse HttpClient::send(const HttpRequest& request, const HttpBodySink& sink) {
    if (curl_ == nullptr) throw Error(curl_easy_strerror(CURLE_FAILED_INIT));
    for (const auto& h : request.headers)
        if (!header_ok(h)) throw Error("error sending request for url (" + request.url + "): invalid HTTP header");

    // Options of an earlier request on this handle must not leak into this one; the reset
    // keeps the handle's open connections.
    curl_easy_reset(curl_);
    apply_base_options();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());

    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body || request.method == "POST") {
            // The request outlives the transfer, so curl may read the body in place.
            const char* data = request.body ? request.body->data() : "";
            const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
            curl_easy_setopt(curl_, CURLOPT_POST, 1L);
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, data);
        }
    }

    // The request carries the caller's headers only: no form content type that curl would
    // add to a body, and no "Expect: 100-continue" wait before large bodies.
    HeaderList list;
    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : request.headers) {
        has_content_type |= ascii_iequal(name, "Content-Type");
        has_expect |= ascii_iequal(name, "Expect");
        list.add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (request.body && !has_content_type) list.add("Content-Type:");
    if (request.body && !has_expect) list.add("Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list.list);

    Transfer t;
    t.sink = &sink;
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = curl_easy_perform(curl_);
    // The handle keeps pointers to this call's locals; clear them before they go.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    if (rc != CURLE_OK) {
        // The chain: what failed, curl's summary of the code, then its detail. curl sometimes
        // ends the detail with the summary again; that tail is dropped.
        const std::string summary = curl_easy_strerror(rc);
        std::string detail = errbuf;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        if (detail.ends_with(": " + summary)) detail.resize(detail.size() - summary.size() - 2);
        const std::string causes[] = {summary, detail};
        throw Error(error_chain_text("error sending request for url (" + request.url + ")", causes));
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
}

HttpClient build_http_client(std::uint64_t timeout_secs) {
    global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw Error(curl_easy_strerror(CURLE_FAILED_INIT));
    const auto secs = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(timeout_secs, static_cast<std::uint64_t>(std::chrono::seconds::max().count()))));
    HttpClient client(curl, "qel-vode/" + app_version(), secs);
    client.apply_base_options();
    return client;
}

}  // namespace ovik::core
