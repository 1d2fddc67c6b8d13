#pragma once
// The one HTTP engine: every outgoing request of the program is a transfer on a single
// libcurl multi handle driven by the runtime's I/O loop (curl's socket and timer callbacks
// become asio descriptor waits and one steady_timer), so a streaming request or a download
// costs no thread. Every curl call happens on the engine's strand.
//
// A transfer is an HttpExchange, read by a coroutine: `co_await head()`, then
// `co_await next_piece(piece)` until End. While a piece waits to be taken the transfer is
// paused, so at most one piece is held whatever the body's size. Redirects are never followed
// here; the layers on top (download redirect rules, the public fetch guard, provider
// requests) decide each hop.
//
// Abort is cancellation: the exchange's own stop token, abort(), or the runtime's root stop
// signal end the transfer at once and give up its easy handle; the waiting coroutine gets
// Aborted. An exchange must end before the engine does.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/runtime.hpp"

namespace ovik::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body (curl's mime API makes the boundary).
struct HttpFormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpSpec {
    std::string method = "GET";  // an upper-case token; HEAD asks for no body
    std::string url;
    HttpHeaders headers;  // sent as given, in order; nothing else but the user agent
    std::optional<std::string> body;
    // When not empty, the body is this multipart form instead of `body`.
    std::vector<HttpFormPart> form;
    std::string user_agent;  // curl's own header, left out when empty
    std::chrono::milliseconds connect_timeout{0};            // 0: curl's default
    std::optional<std::chrono::milliseconds> total_timeout;  // the whole exchange, body included
    // A transfer that moves less than a byte a second for this long fails (0: never).
    std::chrono::seconds idle_timeout{0};
    long buffer_size = 0;  // curl's receive buffer; 0: its default
    bool no_proxy = false;  // no proxy at all, neither configured nor from the environment
    // "host:port:addr[,addr]" lines: the name is looked up nowhere else.
    std::vector<std::string> pinned;
    // When set, a socket is opened only to an address it admits.
    std::function<bool(const sockaddr* addr, socklen_t len)> admit_peer;
    // A connection of its own: none is reused, and it closes when the transfer ends.
    bool fresh_connection = false;
    bool http1_only = false;  // no HTTP/2, also where TLS would offer it
    std::string ca_pem;       // when set, the only trust anchors (PEM), instead of the system's
    // When set, the server is trusted only when the SHA-256 of its leaf certificate's DER, as
    // lower-case hex, equals this text (compared in constant time; an empty pin matches
    // nothing); chain, name and dates play no part, TLS 1.2 or 1.3 only, and the handshake's
    // signature still proves the key. A mismatch fails with kPinMismatch among the causes.
    // Such a transfer neither reuses nor leaves a connection or TLS session, since those were
    // checked against whatever pin opened them, unless `pin_keep_idle` says otherwise.
    std::optional<std::string> pin_sha256;
    // With a pin, above 0: the transfer takes the idle connection that an earlier one under the
    // same pin left to that host, and leaves its own for the next. Each pin has a connection
    // cache of its own, holding at most one idle connection per host, closed once it has been
    // unused this long; a transfer that starts while another of its pin runs gets a connection
    // of its own, closed when it ends. Never with `admit_peer`, whose check a kept connection
    // would skip.
    std::chrono::milliseconds pin_keep_idle{0};
};

inline constexpr std::string_view kPinMismatch = "qel-mp-fingerprint-mismatch";

class HttpEngine;

class HttpExchange {
public:
    enum class Step { Ready, Piece, End, Failed, Aborted };

    // Nothing is sent before head() is first awaited. `abort` ends the transfer when it fires.
    HttpExchange(HttpEngine& engine, HttpSpec spec, std::stop_token abort = {});
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Ready once the final (non-1xx) head has arrived; Failed when no answer came; Aborted.
    Task<Step> head();
    // Piece (replacing `piece`), End, Failed or Aborted.
    Task<Step> next_piece(std::string& piece);
    // head() and then every piece appended to `body`, in one turn on the engine's strand, for
    // answers small enough to hold whole: `head` as head() gives it and, when Ready, `body`
    // End, Failed or Aborted.
    struct Whole {
        Step head = Step::Failed;
        Step body = Step::Failed;
    };
    Task<Whole> whole(std::string& body);
    // Ends the transfer at once (from any thread).
    void abort();

    long status() const { return info_.status; }
    const HttpHeaders& headers() const { return info_.headers; }  // the final head's, in order
    std::optional<std::string> header(std::string_view name) const;  // the first of that name
    std::optional<std::uint64_t> content_length() const { return info_.length; }
    // The address the connection reached ("" when curl reports none).
    const std::string& peer_ip() const { return info_.peer; }
    // curl's absolute form of a redirect's Location, or "".
    const std::string& redirect_url() const { return info_.redirect; }
    const std::string& url() const;

    // After Failed: curl's summary of the failure and its detail, outermost first.
    std::vector<std::string> failure_causes() const;
    int failure_code() const { return info_.result; }  // a CURLcode
    bool timed_out() const;
    // Whether a connection was made before the failure.
    bool connected() const { return info_.connected; }

    struct Transfer;

private:
    struct Info {
        long status = 0;
        HttpHeaders headers;
        std::optional<std::uint64_t> length;
        std::string peer;
        std::string redirect;
        int result = 0;
        std::string error;
        bool connected = false;
    };
    friend struct Transfer;
    // The steps as they run on the engine's strand.
    static Task<Step> head_on_strand(std::shared_ptr<Transfer> t, Info* info);
    // The next piece into `piece`, replacing or (`append`) extending it.
    static Task<Step> piece_on_strand(std::shared_ptr<Transfer> t, Info* info, std::string* piece, bool append);
    // Whether `ex`, the awaiting coroutine's executor, is the engine's strand.
    bool on_engine_strand(const boost::asio::any_io_executor& ex) const;
    HttpEngine& engine_;
    std::shared_ptr<Transfer> t_;
    std::optional<CancelOnStop> on_abort_;
    Info info_;
};

class HttpEngine {
public:
    static constexpr std::string_view state_key = "http";

    explicit HttpEngine(Runtime& runtime);
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    Runtime& runtime() { return runtime_; }
    // Easy handles alive now: transfers started and not yet ended or aborted.
    std::size_t live_transfers() const;

    // Runs `task` on the engine's strand, where the steps of an exchange take no hop of their
    // own: for a caller that takes several steps of one exchange in a row.
    template <class T>
    Task<T> on_strand(Task<T> task) {
        return boost::asio::co_spawn(strand(), std::move(task), boost::asio::use_awaitable);
    }
    IoStrand strand() const;

    // The blocking facade's one wait: runs `task` on the I/O loop and blocks the calling
    // thread until it ends. Never on an I/O thread (that would stall the loop it waits on).
    template <class T>
    T wait(Task<T> task) {
        if (runtime_.on_io_thread()) throw std::logic_error("a blocking HTTP call on an I/O thread");
        return runtime_.wait(std::move(task));
    }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    Runtime& runtime_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::core
