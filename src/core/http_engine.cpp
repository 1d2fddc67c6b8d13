#include "core/http_engine.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/sha256.hpp"

namespace ovik::core {
namespace asio = boost::asio;

namespace {

// The most body bytes one piece holds when the reader lags behind the transfer.
constexpr std::size_t kJoinedPieceBytes = 256 * 1024;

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

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a descriptor number refers to now (0 when it is closed).
ino_t inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// curl's readiness check for a socket asio is not told about (a wait queued after the edge).
bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

// One pin's connection cache: a curl share of its connections alone, so no other pin (and no
// unpinned transfer) is ever handed a connection whose certificate it did not check. Only one
// transfer at a time uses it (`busy`), so it holds at most one idle connection per host.
struct PinPool {
    CURLSH* share;
    bool busy = false;
    unsigned generation = 0;  // of the idle timer's latest arming
    // The idle timer stays armed across transfers and, when it ends early, waits again for
    // the rest of the time since the latest release, so a transfer costs it no re-arming.
    bool idle_armed = false;
    asio::steady_timer::time_point closes_at{};
    asio::steady_timer idle;
    explicit PinPool(const IoStrand& strand) : share(curl_share_init()), idle(strand) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    // Closes the idle connection; no easy handle may name the share any more.
    ~PinPool() { curl_share_cleanup(share); }
    PinPool(const PinPool&) = delete;
    PinPool& operator=(const PinPool&) = delete;
};

// One socket curl watches: a descriptor that asio waits on but never owns (curl closes it).
// A connection's socket stays registered while its connection sits idle in a cache (`want`
// 0), so the next transfer on it costs no new registration.
struct Watch {
    asio::posix::stream_descriptor sd;
    int fd;
    int want = 0;
    bool waiting[2] = {false, false};  // in, out
    bool released = false;
    Watch(const IoStrand& strand, int fd) : sd(strand, fd), fd(fd) {}
};

struct HttpExchange::Transfer {
    HttpEngine::Impl* eng;
    HttpSpec spec;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* pin_list = nullptr;
    curl_mime* mime = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    HttpHeaders headers;  // of the response being received
    long status = 0;
    bool head_done = false;

    std::string piece;
    bool has_piece = false;
    bool paused = false;

    bool started = false;
    bool done = false;
    bool aborted = false;
    CURLcode result = CURLE_OK;
    bool pin_mismatch = false;  // set by the TLS verifier, on the engine's strand
    PinPool* pool = nullptr;     // the pin's connection cache, when this transfer may keep its connection
    asio::steady_timer wake;

    Transfer(HttpEngine::Impl* e, HttpSpec s, const IoStrand& strand) : eng(e), spec(std::move(s)), wake(strand) {}
    ~Transfer() {
        curl_slist_free_all(header_list);
        curl_slist_free_all(pin_list);
        curl_mime_free(mime);
    }

    void notify() { wake.cancel(); }
    Task<void> wait() {
        wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // What the exchange keeps once a step has ended (read by its owner, off the strand).
    void copy_head(Info& info) {
        info.status = status;
        info.headers = headers;
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            info.length = static_cast<std::uint64_t>(length);
        char* ip = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) info.peer = ip;
        char* location = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) info.redirect = location;
        info.connected = true;
    }
    void copy_failure(Info& info) {
        info.result = result;
        info.error = error;
        if (pin_mismatch) info.error = std::string(kPinMismatch) + ": " + info.error;
        if (easy != nullptr && !head_done) {
            curl_off_t connected = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            info.connected = connected != 0;
        }
    }

    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (n == 0) return 0;
        if (t->has_piece) {
            // The reader has not taken the last piece yet: this one joins it, up to a bound, so
            // a reader that falls behind takes bursts whole instead of a hand-over per read.
            if (t->piece.size() + n <= kJoinedPieceBytes) {
                t->piece.append(data, n);
                return n;
            }
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->piece.assign(data, n);
        t->has_piece = true;
        t->notify();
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
            if (t->status < 100 || t->status >= 200) {
                t->head_done = true;
                t->notify();
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            t->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
        }
        return n;
    }

    // The pinned verifier: the leaf's DER digest against the pin, nothing else of the chain.
    static int on_verify_pin(X509_STORE_CTX* store, void* arg) {
        auto* t = static_cast<Transfer*>(arg);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        bool ok = false;
        if (leaf != nullptr && t->spec.pin_sha256) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(leaf, &der);
            if (n > 0) {
                const std::string got = bytes_sha256_hex({der, static_cast<std::size_t>(n)});
                const std::string& want = *t->spec.pin_sha256;
                ok = !want.empty() && core::same_secret(want, got);
            }
            OPENSSL_free(der);
        }
        if (ok) return 1;
        t->pin_mismatch = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        // curl set "verify none" (no chain check); the pin decides, and a failed pin must end
        // the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // The verifier's transfer lives only as long as the first handshake: a kept connection
        // is never renegotiated (which would run the verifier again, for a later transfer).
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_cert_verify_callback(ctx, &Transfer::on_verify_pin, arg);
        return CURLE_OK;
    }
    static curl_socket_t on_open_socket(void* self, curlsocktype, struct curl_sockaddr* addr);
};

struct HttpEngine::Impl {
    using Transfer = HttpExchange::Transfer;

    Runtime& rt;
    IoStrand strand;
    CURLM* multi = nullptr;
    // curl's timeout. `due` is curl's latest deadline (max: none); a wait already armed for an
    // earlier time is left alone and, when it ends, waits again for `due`, so a deadline that
    // only moves later costs no re-arming of the loop's timer.
    asio::steady_timer timer;
    asio::steady_timer::time_point due = asio::steady_timer::time_point::max();
    asio::steady_timer::time_point armed = asio::steady_timer::time_point::max();
    unsigned timer_generation = 0;
    bool run_posted = false;
    // Set while start() adds a handle: curl's "now" then runs once the add has returned, in the
    // same turn, not in a queued one.
    bool adding = false;
    bool run_after_add = false;
    // Cleared when the engine closes, for a "run now" still queued on the strand after it.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
    std::unordered_map<int, std::shared_ptr<Watch>> sockets;
    // Connection sockets opened here, with the inode of each: curl closes a connected one only
    // through on_close_socket, so its watch may outlive curl's interest in it. One whose
    // connect never finished (aborted, timed out, a lost race) curl closes itself, and tells
    // only of its removal afterwards: the inode shows whether the number is still that socket.
    std::unordered_map<int, ino_t> owned;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> live;
    std::unordered_map<std::string, std::unique_ptr<PinPool>> pools;  // by pin
    // Easy handles of ended transfers, reset, for the next ones. No transfer keeps a TLS
    // session in its handle, and a handle names no share once reset here, so nothing of one
    // transfer reaches the next but curl's allocations.
    std::vector<CURL*> spare;
    static constexpr std::size_t kSpareHandles = 4;
    std::atomic<std::size_t> live_count{0};
    bool stopping = false;
    std::optional<CancelOnStop> on_stop;

    explicit Impl(Runtime& runtime) : rt(runtime), strand(runtime.make_strand()), timer(strand) {
        global_init();
        multi = curl_multi_init();
        if (multi == nullptr) throw std::runtime_error(curl_easy_strerror(CURLE_FAILED_INIT));
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        on_stop.emplace(rt.stop_token(), strand, [this] {
            stopping = true;
            abort_all();
        });
    }

    // On the strand, or once the loop has stopped.
    void close_all() {
        on_stop.reset();
        stopping = true;
        abort_all();
        for (CURL* e : spare) curl_easy_cleanup(e);
        spare.clear();
        pools.clear();  // every easy handle is gone: their idle connections close
        *self = nullptr;
        due = asio::steady_timer::time_point::max();
        timer.cancel();
        for (auto& [fd, w] : sockets) release(*w);
        sockets.clear();
        if (multi != nullptr) curl_multi_cleanup(multi);  // closes cached connections
        multi = nullptr;
    }

    void abort_all() {
        auto taken = live;
        for (auto& [p, t] : taken) abort(*t);
    }

    // Ends the transfer at once (on the strand); its waiting reader gets Aborted.
    void abort(Transfer& t) {
        t.aborted = true;
        finish(t);
        t.notify();
    }

    // ---- the transfer's life ----

    bool start(const std::shared_ptr<Transfer>& tp) {
        Transfer& t = *tp;
        if (!spare.empty()) {
            t.easy = spare.back();
            spare.pop_back();
        } else {
            t.easy = curl_easy_init();
        }
        if (t.easy == nullptr) return false;
        live_count.fetch_add(1);
        live.emplace(&t, tp);
        const HttpSpec& s = t.spec;
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Only HTTP(S): curl would otherwise also read file:// and speak FTP, SMB and the like
        // for addresses that the page or a peer hands in.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // The handle serves later, unrelated transfers (see `spare`): it caches no TLS session
        // for them to offer.
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
        if (s.connect_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(s.connect_timeout));
        if (s.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(*s.total_timeout));
        if (s.idle_timeout.count() > 0) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.idle_timeout.count()));
        }
        if (s.buffer_size > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, s.buffer_size);
        if (s.no_proxy) {
            // An empty proxy disables every proxy, those named by the environment included.
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        }
        if (s.fresh_connection) {
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        }
        if (s.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (!s.ca_pem.empty()) {
            curl_blob ca{const_cast<char*>(s.ca_pem.data()), s.ca_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
        }
        if (s.pin_sha256) {
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
            t.pool = take_pool(s);
            if (t.pool) {
                curl_easy_setopt(e, CURLOPT_SHARE, t.pool->share);
                // curl's own check too: a connection idle longer is closed, not reused.
                const auto keep_s = std::chrono::ceil<std::chrono::seconds>(s.pin_keep_idle).count();
                curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(keep_s));
            } else {
                curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
                curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
            }
        }
        for (const auto& pin : s.pinned) t.pin_list = curl_slist_append(t.pin_list, pin.c_str());
        if (t.pin_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.pin_list);

        const std::string& m = s.method;
        if (!s.form.empty()) {
            t.mime = curl_mime_init(e);
            for (const auto& part : s.form) {
                curl_mimepart* p = curl_mime_addpart(t.mime);
                curl_mime_name(p, part.name.c_str());
                curl_mime_data(p, part.data.data(), part.data.size());
                if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
                if (part.content_type) curl_mime_type(p, part.content_type->c_str());
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
            if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        } else if (m == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (m == "GET" && !s.body) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
            if (s.body || m == "POST") {
                // The spec lives as long as the transfer, so curl may read the body in place.
                const char* data = s.body ? s.body->data() : "";
                curl_easy_setopt(e, CURLOPT_POST, 1L);
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body ? s.body->size() : 0));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
            }
        }
        // Only the caller's headers: no form content type for a body, no 100-continue wait.
        bool has_type = false, has_expect = false;
        for (const auto& [name, value] : s.headers) {
            has_type |= ascii_iequal(name, "Content-Type");
            has_expect |= ascii_iequal(name, "Expect");
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        const bool sends_body = s.form.empty() && m != "HEAD" && (s.body || m == "POST");
        if (sends_body && !has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        if ((sends_body || !s.form.empty()) && !has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
        if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        adding = true;
        run_after_add = false;
        const CURLMcode added = curl_multi_add_handle(multi, e);
        adding = false;
        if (added != CURLM_OK) {
            finish(t);
            return false;
        }
        if (run_after_add) act(CURL_SOCKET_TIMEOUT, 0);
        return true;
    }

    // Frees the easy handle; the transfer keeps what its exchange still reads.
    void finish(Transfer& t) {
        if (t.easy != nullptr) {
            if (!t.done) curl_multi_remove_handle(multi, t.easy);
            if (!stopping && spare.size() < kSpareHandles) {
                curl_easy_setopt(t.easy, CURLOPT_SHARE, nullptr);
                curl_easy_reset(t.easy);
                spare.push_back(t.easy);
            } else {
                curl_easy_cleanup(t.easy);
            }
            t.easy = nullptr;
            live_count.fetch_sub(1);
            if (t.pool) release_pool(t);
        }
        live.erase(&t);
    }

    // The pin's cache for a transfer that may keep its connection, or nothing (fresh).
    PinPool* take_pool(const HttpSpec& s) {
        if (s.pin_keep_idle.count() <= 0 || s.admit_peer || s.pin_sha256->empty() || stopping) return nullptr;
        auto& slot = pools[*s.pin_sha256];
        if (!slot) slot = std::make_unique<PinPool>(strand);
        if (slot->busy) return nullptr;
        slot->busy = true;
        return slot.get();
    }

    // Once the keeping transfer has ended (its easy handle no longer names the share): the
    // cache closes once idle too long.
    void release_pool(Transfer& t) {
        PinPool* pool = t.pool;
        t.pool = nullptr;
        pool->busy = false;
        const auto closes_at = asio::steady_timer::clock_type::now() + t.spec.pin_keep_idle;
        const bool later = pool->idle_armed && pool->idle.expiry() > closes_at;
        pool->closes_at = closes_at;
        if (!pool->idle_armed || later) arm_idle(*pool, *t.spec.pin_sha256);
    }

    void arm_idle(PinPool& pool, const std::string& pin) {
        pool.idle_armed = true;
        const unsigned generation = ++pool.generation;
        pool.idle.expires_at(pool.closes_at);
        pool.idle.async_wait([this, pin, generation](boost::system::error_code ec) {
            if (ec) return;
            auto it = pools.find(pin);
            if (it == pools.end() || it->second->generation != generation) return;
            PinPool& p = *it->second;
            p.idle_armed = false;
            if (p.busy) return;  // its release arms the timer again
            if (asio::steady_timer::clock_type::now() < p.closes_at) {
                arm_idle(p, pin);
                return;
            }
            pools.erase(it);
        });
    }

    // ---- driving curl ----

    void act(curl_socket_t s, int events) {
        if (multi == nullptr) return;
        int running = 0;
        curl_multi_socket_action(multi, s, events, &running);
        check_done();
    }

    void check_done() {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            const CURLcode result = msg->data.result;
            curl_multi_remove_handle(multi, msg->easy_handle);  // the handle stays for its info
            if (t != nullptr && t->pool != nullptr) {
                // Its connection is back in the pin's cache: the next transfer may take it now,
                // while this exchange is still being read or let go.
                curl_easy_setopt(msg->easy_handle, CURLOPT_SHARE, nullptr);
                release_pool(*t);
            }
            if (t != nullptr) {
                t->done = true;
                t->result = result;
                t->notify();
            }
        }
    }

    void release(Watch& w) {
        if (w.released) return;
        w.released = true;
        boost::system::error_code ec;
        w.sd.cancel(ec);
        w.sd.release();
    }

    void unwatch(int fd) {
        auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        release(*it->second);
        sockets.erase(it);
    }

    void arm(const std::shared_ptr<Watch>& w) {
        static constexpr int kPoll[2] = {CURL_POLL_IN, CURL_POLL_OUT};
        static constexpr short kEvents[2] = {POLLIN, POLLOUT};
        for (int dir = 0; dir < 2; ++dir) {
            if ((w->want & kPoll[dir]) == 0 || w->waiting[dir]) continue;
            w->waiting[dir] = true;
            // asio's descriptor waits are edge-triggered: readiness that came before the wait
            // was queued would never be reported, so it is looked for first.
            if (ready_now(w->fd, kEvents[dir])) {
                asio::post(strand, [this, w, dir] { fire(w, dir, {}); });
            } else {
                w->sd.async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                                 [this, w, dir](boost::system::error_code ec) { fire(w, dir, ec); });
            }
        }
    }

    void fire(const std::shared_ptr<Watch>& w, int dir, boost::system::error_code ec) {
        w->waiting[dir] = false;
        if (ec || w->released || w->want == 0) return;
        act(w->fd, dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!w->released) arm(w);
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
        auto* eng = static_cast<Impl*>(self);
        if (what == CURL_POLL_REMOVE) {
            auto own = eng->owned.find(s);
            if (own == eng->owned.end() || inode_of(s) != own->second) {
                if (own != eng->owned.end()) eng->owned.erase(own);
                eng->unwatch(s);
            } else if (auto it = eng->sockets.find(s); it != eng->sockets.end()) {
                it->second->want = 0;  // an idle connection: kept registered until it closes
            }
            return 0;
        }
        auto& w = eng->sockets[s];
        if (!w) w = std::make_shared<Watch>(eng->strand, s);
        w->want = what;
        eng->arm(w);
        return 0;
    }

    static int on_close_socket(void* self, curl_socket_t s) {
        auto* eng = static_cast<Impl*>(self);
        eng->owned.erase(s);
        eng->unwatch(s);
        return ::close(s);
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto* eng = static_cast<Impl*>(self);
        using time_point = asio::steady_timer::time_point;
        if (timeout_ms < 0) {
            eng->due = time_point::max();  // an armed wait then ends for nothing
            return 0;
        }
        if (timeout_ms == 0) {
            // At once (but not from inside curl): a queued turn, not the loop's timer.
            eng->due = time_point::max();
            if (eng->adding) {
                eng->run_after_add = true;
                return 0;
            }
            if (!eng->run_posted) {
                eng->run_posted = true;
                asio::post(eng->strand, [self = eng->self] {
                    Impl* e = *self;
                    if (e == nullptr) return;
                    e->run_posted = false;
                    e->act(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return 0;
        }
        eng->due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
        if (eng->armed > eng->due) eng->arm_timer();
        return 0;
    }

    void arm_timer() {
        armed = due;
        const unsigned generation = ++timer_generation;
        timer.expires_at(armed);
        timer.async_wait([this, generation](boost::system::error_code ec) {
            if (ec || generation != timer_generation) return;
            armed = asio::steady_timer::time_point::max();
            if (due == asio::steady_timer::time_point::max()) return;
            if (asio::steady_timer::clock_type::now() < due) {
                arm_timer();
                return;
            }
            due = asio::steady_timer::time_point::max();
            act(CURL_SOCKET_TIMEOUT, 0);
        });
    }
};

curl_socket_t HttpExchange::Transfer::on_open_socket(void* self, curlsocktype, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(self);
    if (t->spec.admit_peer && !t->spec.admit_peer(&addr->addr, addr->addrlen)) return CURL_SOCKET_BAD;
    const int fd = ::socket(addr->family, addr->socktype, addr->protocol);
    if (fd < 0) return fd;
    // The number was free, so a watch still held for it is for a socket closed unannounced.
    t->eng->unwatch(fd);
    t->eng->owned[fd] = inode_of(fd);
    return fd;
}

// ---- the exchange ----

HttpExchange::HttpExchange(HttpEngine& engine, HttpSpec spec, std::stop_token abort)
    : engine_(engine),
      t_(std::make_shared<Transfer>(&engine.impl(), std::move(spec), engine.impl().strand)) {
    if (abort.stop_possible()) {
        std::weak_ptr<Transfer> weak = t_;
        HttpEngine::Impl* eng = &engine.impl();
        on_abort_.emplace(std::move(abort), eng->strand, [weak, eng] {
            if (auto t = weak.lock()) eng->abort(*t);
        });
    }
}

HttpExchange::~HttpExchange() {
    on_abort_.reset();
    HttpEngine::Impl* eng = &engine_.impl();
    if (!t_->started) return;
    if (eng->strand.running_in_this_thread()) {
        eng->finish(*t_);
        return;
    }
    asio::post(eng->strand, [eng, t = std::move(t_)] { eng->finish(*t); });
}

void HttpExchange::abort() {
    HttpEngine::Impl* eng = &engine_.impl();
    asio::post(eng->strand, [eng, t = t_] { eng->abort(*t); });
}

const std::string& HttpExchange::url() const { return t_->spec.url; }

Task<HttpExchange::Step> HttpExchange::head_on_strand(std::shared_ptr<Transfer> t, Info* info) {
    HttpEngine::Impl* eng = t->eng;
    if (!t->started) {
        t->started = true;
        if (t->aborted || eng->stopping) {
            t->aborted = true;
            co_return Step::Aborted;
        }
        if (!eng->start(t)) {
            t->done = true;
            t->result = CURLE_FAILED_INIT;
        }
    }
    while (!t->head_done && !t->done && !t->aborted) co_await t->wait();
    if (t->aborted) co_return Step::Aborted;
    if (!t->head_done) {
        if (t->result == CURLE_OK) t->result = CURLE_GOT_NOTHING;
        t->copy_failure(*info);
        co_return Step::Failed;
    }
    t->copy_head(*info);
    co_return Step::Ready;
}

Task<HttpExchange::Step> HttpExchange::piece_on_strand(std::shared_ptr<Transfer> t, Info* info, std::string* piece,
                                                       bool append) {
    HttpEngine::Impl* eng = t->eng;
    for (;;) {
        if (t->aborted) co_return Step::Aborted;
        if (t->has_piece) {
            if (append) piece->append(t->piece);
            else piece->swap(t->piece);
            t->has_piece = false;
            if (t->paused && t->easy != nullptr) {
                t->paused = false;
                curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may hand over the next piece at once
                eng->check_done();
            }
            co_return Step::Piece;
        }
        if (t->done || !t->started) {
            t->copy_failure(*info);
            co_return t->result == CURLE_OK && t->started ? Step::End : Step::Failed;
        }
        co_await t->wait();
    }
}

bool HttpExchange::on_engine_strand(const asio::any_io_executor& ex) const {
    const auto* strand = ex.target<IoStrand>();
    return strand != nullptr && *strand == engine_.impl().strand;
}

Task<HttpExchange::Step> HttpExchange::head() {
    auto step = head_on_strand(t_, &info_);
    const auto ex = co_await asio::this_coro::executor;
    if (!on_engine_strand(ex)) step = engine_.on_strand(std::move(step));
    co_return co_await std::move(step);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): piece is the awaiting caller's, which awaits this where it is made
Task<HttpExchange::Step> HttpExchange::next_piece(std::string& piece) {
    auto step = piece_on_strand(t_, &info_, &piece, false);
    const auto ex = co_await asio::this_coro::executor;
    if (!on_engine_strand(ex)) step = engine_.on_strand(std::move(step));
    co_return co_await std::move(step);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): body is the awaiting caller's, which awaits this where it is made
Task<HttpExchange::Whole> HttpExchange::whole(std::string& body) {
    auto on_strand = [](std::shared_ptr<Transfer> t, Info* info, std::string* body) -> Task<Whole> {
        Whole out;
        out.head = co_await head_on_strand(t, info);
        if (out.head != Step::Ready) co_return out;
        do {
            out.body = co_await piece_on_strand(t, info, body, true);
        } while (out.body == Step::Piece);
        co_return out;
    }(t_, &info_, &body);
    const auto ex = co_await asio::this_coro::executor;
    if (!on_engine_strand(ex)) on_strand = engine_.on_strand(std::move(on_strand));
    co_return co_await std::move(on_strand);
}

std::optional<std::string> HttpExchange::header(std::string_view name) const {
    for (const auto& [k, v] : info_.headers)
        if (ascii_iequal(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HttpExchange::failure_causes() const {
    const std::string summary = curl_easy_strerror(static_cast<CURLcode>(info_.result));
    std::string detail = info_.error;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // curl sometimes ends its detail with the summary again.
    if (detail.ends_with(": " + summary)) detail.resize(detail.size() - summary.size() - 2);
    return {summary, detail};
}

bool HttpExchange::timed_out() const { return info_.result == CURLE_OPERATION_TIMEDOUT; }

// ---- the engine ----

HttpEngine::HttpEngine(Runtime& runtime) : runtime_(runtime), impl_(std::make_unique<Impl>(runtime)) {}

HttpEngine::~HttpEngine() {
    Impl* impl = impl_.get();
    if (runtime_.io_context().stopped() || impl->strand.running_in_this_thread()) {
        impl->close_all();
        return;
    }
    std::promise<void> closed;
    asio::post(impl->strand, [impl, &closed] {
        impl->close_all();
        closed.set_value();
    });
    closed.get_future().wait();
}

std::size_t HttpEngine::live_transfers() const { return impl_->live_count.load(); }

IoStrand HttpEngine::strand() const { return impl_->strand; }

}  // namespace ovik::core
