/*
 * Runs the bridge's gateway connection as one coroutine on its own strand, from launch to the
 * final status. GatewayRun loops over single connections: each one opens a socket, waits for
 * HELLO, identifies or resumes, then handles heartbeats and events until something ends it, and
 * its Outcome tells the loop whether to stop or to wait and reconnect. The session outlives a
 * connection, so the next one can resume. Reads, close frames and the stop signal set flags and
 * cancel one shared timer, and the waiting coroutine then looks at the flags again.
 */
#include "discord/gateway_task.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "discord/gateway_protocol.hpp"
#include "discord/relay.hpp"
#include "discord/status_updates.hpp"

namespace ovik::discord {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Covers the whole of `open`: name lookup, TCP connect, TLS and the WebSocket upgrade share these
// 30 seconds.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// Counted from the moment the connection is open.
constexpr auto kHelloLimit = std::chrono::seconds(20);
// How long a closing handshake may take, ours or the peer's: a peer that sends its close frame
// and then neither closes the connection nor answers must not hold the task.
constexpr auto kCloseLimit = std::chrono::seconds(1);
// In seconds, before the jitter is added.
constexpr unsigned kLongestBackoff = 60;

// Makes an awaited operation return its error as the first tuple element instead of throwing it,
// so a network failure stays an ordinary value.
auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

// One WebSocket connection, TLS or plain. Everything runs on the task's strand; a read is
// started with a handler (so the main wait never has to cancel it) that records its outcome
// and wakes the task. The peer's close frame is noted (and wakes the task) the moment it is
// read: the read itself completes only once the closing handshake is over, which a peer may
// never finish or may cut short by resetting the connection, losing the code with it.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    virtual ~Conn() = default;
    virtual core::Task<error_code> open(GatewayAddress address) = 0;
    // Takes the text by value: the coroutine's own copy stays alive until the write is done.
    virtual core::Task<error_code> write_text(std::string text) = 0;
    virtual core::Task<void> close_frame() = 0;
    // Closes the socket: every pending operation ends.
    virtual void cancel() = 0;
    virtual bool got_text() const = 0;
    // Call only when no read is pending, as the stream allows one at a time, and once the last
    // outcome has been taken, since the flags below are overwritten.
    virtual void start_read(std::shared_ptr<asio::steady_timer> wake) = 0;

    // Empties the buffer as well, because a read appends to it: the next message would otherwise
    // arrive glued to this one.
    std::string take_text() {
        std::string s = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        return s;
    }

    beast::flat_buffer buffer;
    bool read_pending = false;
    // An outcome is waiting in `read_error` and `buffer`; whoever takes it clears this flag, and
    // only then does the main wait start another read.
    bool read_ready = false;
    error_code read_error;
    bool close_seen = false;  // the peer's close frame arrived
    int close_code = 0;       // its code; 0 when it had none
};

// Puts back the brackets that parsing took off an IPv6 address and leaves out the scheme's default
// port: "::1" with port 8080 gives "[::1]:8080", a name with port 443 over TLS gives the name
// alone.
std::string host_header(const GatewayAddress& a) {
    const bool v6 = a.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + a.host + "]" : a.host;
    const bool default_port = a.port == (a.tls ? "443" : "80");
    return default_port ? host : host + ":" + a.port;
}

// Implements Conn for both stream types. The constructor's trailing arguments go to the stream:
// the strand, and for TLS also the context, which the caller must keep alive.
template <class Ws>
class WsConn final : public Conn {
public:
    template <class... Args>
    WsConn(asio::any_io_executor strand, std::size_t max_frame, Args&&... args)
        : strand_(strand), resolver_(strand), ws_(std::forward<Args>(args)...), max_frame_(max_frame) {}

    // Goes from the lowest layer up and returns the first error, or an empty code when the upgrade
    // has succeeded. It sets no overall limit itself; the caller's watchdog does, by closing the
    // socket.
    core::Task<error_code> open(GatewayAddress a) override {
        auto [rec, results] = co_await resolver_.async_resolve(a.host, a.port, tuple_awaitable());
        if (rec) co_return rec;
        // Tries the resolved addresses in turn until one accepts.
        auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(results, tuple_awaitable());
        if (cec) co_return cec;
        // Heartbeats are small frames that must not wait for the peer's delayed ACK.
        error_code nodelay_ec;
        // A failure here is ignored: the connection works without the option, only with more
        // delay.
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nodelay_ec);
        // Compiled for the TLS stream only; the plain one has no TLS layer to set up.
        if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
            auto& tls = ws_.next_layer();
            error_code ip_ec;
            // Parsed only to learn what the host is: an error means a name, no error a numeric
            // address.
            asio::ip::make_address(a.host, ip_ec);
            // SNI for names only (an address may not be sent as one); the name or address is
            // checked against the certificate either way.
            if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str()))
                co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(a.host));
            auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable());
            if (hec) co_return hec;
        }
        // Beast wants the TCP stream's own timer off once the WebSocket stream's timeouts are in
        // use.
        beast::get_lowest_layer(ws_).expires_never();
        // Limits the handshakes only: no idle timeout and no automatic pings. A connection that
        // goes silent is noticed by the missing heartbeat answer in `main_wait`.
        ws_.set_option(websocket::stream_base::timeout{kConnectLimit, websocket::stream_base::none(), false});
        // A longer message fails the read, and that leads to a reconnect.
        ws_.read_message_max(max_frame_);
        // Outgoing messages are marked as text, as the JSON frames require.
        ws_.text(true);
        auto [wec] = co_await ws_.async_handshake(host_header(a), a.target, tuple_awaitable());
        co_return wec;
    }

    core::Task<error_code> write_text(std::string text) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable());
        co_return ec;
    }

    // Sends a close frame without a code and waits for the closing handshake. The result is
    // dropped because the callers close the socket afterwards anyway.
    core::Task<void> close_frame() override {
        auto [ec] = co_await ws_.async_close(websocket::close_reason(), tuple_awaitable());
        (void)ec;
    }

    // Works at every stage and may be repeated: during the name lookup only the resolver has
    // something to end, later only the socket does. Errors from closing are ignored.
    void cancel() override {
        error_code ec;
        resolver_.cancel();
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    bool got_text() const override { return ws_.got_text(); }

    void start_read(std::shared_ptr<asio::steady_timer> wake) override {
        // Called inside the read, on the strand, before the stream answers the close frame.
        ws_.control_callback([this, wake](websocket::frame_type kind, beast::string_view) {
            // Pings and pongs come through here too, and only the first close frame counts.
            if (kind != websocket::frame_type::close || close_seen) return;
            close_seen = true;
            close_code = static_cast<int>(ws_.reason().code);
            // Ends the current wait, if there is one. With nobody waiting it does nothing, and the
            // flag is found at the next check.
            wake->cancel();
        });
        read_pending = true;
        // The handler holds a shared pointer, so the connection and its buffer live until the read
        // has ended, even if the run has already moved on. The control callback can do with
        // `this`, as the stream is a member.
        ws_.async_read(buffer, asio::bind_executor(strand_, [self = shared_from_this(), wake](error_code ec, std::size_t) {
                           self->read_pending = false;
                           self->read_ready = true;
                           self->read_error = ec;
                           wake->cancel();
                       }));
    }

private:
    asio::any_io_executor strand_;
    tcp::resolver resolver_;
    Ws ws_;
    std::size_t max_frame_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Given trust anchors replace the system store, they do not add to it. Each TLS attempt builds a
// new context.
std::shared_ptr<asio::ssl::context> tls_context(const DiscordConfig& config) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    if (config.ca_pem.empty()) {
        ctx->set_default_verify_paths();
    } else {
        ctx->add_certificate_authority(asio::buffer(config.ca_pem));
    }
    return ctx;
}

// What a RESUME needs. READY creates it; while it exists, every new connection resumes instead of
// identifying.
struct Session {
    std::string id;
    // The latest sequence number received, sent with heartbeats and with RESUME.
    std::optional<std::uint64_t> seq;
    // READY's address if it was allowed, otherwise the configured gateway.
    std::string resume_url;
};

// How one connection ended.
struct Outcome {
    // End finishes the task, with or without a reason; Reconnect goes on to the back-off wait.
    enum Kind { End, Reconnect } kind = Reconnect;
    std::optional<std::string> reason;  // End: a refusal
    // The next connection must identify from scratch.
    bool drop_session = false;
    // Set when this connection got as far as READY or RESUMED: the next wait starts again at one
    // second.
    bool reset_backoff = false;
};

Outcome end_with(std::optional<std::string> reason = std::nullopt) { return {Outcome::End, std::move(reason)}; }
// Mind the order: `reset` comes first here, while the struct has `drop_session` before
// `reset_backoff`.
Outcome reconnect(bool reset, bool drop = false) { return {Outcome::Reconnect, std::nullopt, drop, reset}; }

// Holds the state that lasts across reconnects. Its coroutines run on one strand, so the fields
// need no mutex. `token_` and `config_` are references: the token's owner and the Discord object
// must outlive the run.
class GatewayRun {
public:
    // The shuffle's seed comes from `jitter_ms`, so a fixed jitter gives a fixed order: 0 gives
    // seed 1, 3 gives 23758.
    GatewayRun(GatewayDeps deps, std::string& token, std::uint64_t epoch, std::shared_ptr<StopSignal> stop,
               asio::any_io_executor strand)
        : deps_(deps),
          config_(deps.discord.config()),
          token_(token),
          status_(deps.discord, deps.events, epoch),
          stop_(std::move(stop)),
          strand_(strand),
          wake_(std::make_shared<asio::steady_timer>(strand)),
          order_(static_cast<std::uint32_t>(config_.pacing.jitter_ms() * 7919u + 1u)) {}

    // Returns the refusal's text, or nothing when the run was stopped or the vault had no key.
    core::Task<std::optional<std::string>> run() {
        // The stop signal and the root stop wake every wait and end a connect in progress.
        std::weak_ptr<asio::steady_timer> wake = wake_;
        auto live = live_;
        // A raise may come from outside the strand, where timer and socket must not be touched,
        // hence the post. The posted step may run after this object is gone, so it holds a weak
        // timer and the shared `live` and not `this`.
        stop_->on_raise([strand = strand_, wake, live] {
            asio::post(strand, [wake, live] {
                if (auto t = wake.lock()) t->cancel();
                // Cut off only while connecting. Later `main_wait` sees the flag itself and can
                // still send a close frame.
                if (auto conn = live->conn.lock(); conn && live->connecting) conn->cancel();
            });
        });
        auto stop = stop_;
        // The runtime's stop goes through the same signal, so the rest of the code has one flag to
        // check.
        core::CancelOnStop root(deps_.runtime.stop_token(), strand_, [stop] { stop->raise(); });

        unsigned backoff = 1;
        for (;;) {
            auto attempt = connect_once();
            Outcome o = co_await std::move(attempt);
            if (o.kind == Outcome::End) {
                // Others may hold the signal longer than this run lasts; its waker is of no use
                // from here on.
                stop_->clear_waker();
                co_return o.reason;
            }
            if (o.drop_session) session_.reset();
            // Done before the wait is computed, so a connection that had been established is
            // retried after about one second, however long the earlier waits were.
            if (o.reset_backoff) backoff = 1;
            status_.connecting();
            // With `backoff` 4 and a jitter of 250 this asks for 4250 ms.
            const auto asked = std::chrono::milliseconds(backoff * 1000u + config_.pacing.jitter_ms());
            auto wait = wait_until(std::chrono::steady_clock::now() + config_.pacing.backoff(asked));
            co_await std::move(wait);
            // A stop ends the wait early, so it is checked before another attempt begins.
            if (stop_->raised()) {
                stop_->clear_waker();
                co_return std::nullopt;
            }
            // Doubled after the wait: repeated failures wait 1, 2, 4, 8, 16, 32 and then 60
            // seconds, plus jitter.
            backoff = std::min(backoff * 2, kLongestBackoff);
        }
    }

private:
    // The connection shared with the stop's waker, and whether it is still connecting.
    struct Live {
        // Weak, so that the waker does not keep a finished connection alive.
        std::weak_ptr<Conn> conn;
        // True from before `open` until the opening frame has been written, so the wait for HELLO
        // counts as connecting.
        bool connecting = false;
    };

    // Waits until `deadline`, the stop, or a wake-up after which `done` holds.
    core::Task<void> wait_until(std::chrono::steady_clock::time_point deadline, std::function<bool()> done = {}) {
        // The timer is shared, so a wake-up may be meant for something else: each one leads to a
        // new test. Test and wait follow each other on the strand without a suspension, so no
        // wake-up gets lost in between.
        while (!stop_->raised() && !(done && done()) && std::chrono::steady_clock::now() < deadline) {
            wake_->expires_at(deadline);
            error_code ec;
            // A cancelled timer reports an error here; it is ignored, as the loop condition
            // decides.
            co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Runs `op` with a watchdog that closes the socket after `limit`.
    template <class Op>
    core::Task<error_code> bounded(std::shared_ptr<Conn> conn, std::chrono::steady_clock::duration limit, Op op) {
        asio::steady_timer watchdog(strand_);
        watchdog.expires_after(limit);
        // Weak, so that a watchdog still waiting does not prolong the connection's life.
        std::weak_ptr<Conn> weak = conn;
        // On expiry it only closes the socket. `op` then fails by itself, and its error is what
        // gets returned. Cancelling the timer sets `ec`, and the socket is left alone.
        watchdog.async_wait([weak](error_code ec) {
            if (!ec)
                if (auto c = weak.lock()) c->cancel();
        });
        auto task = op();
        error_code ec = co_await std::move(task);
        watchdog.cancel();
        co_return ec;
    }

    // The orderly end from our side: a close frame, at most one second for the peer's answer, then
    // the socket is closed whatever came of it.
    core::Task<void> close_and_end(std::shared_ptr<Conn> conn) {
        auto close = bounded(conn, kCloseLimit, [conn]() -> core::Task<error_code> {
            co_await conn->close_frame();
            co_return error_code{};
        });
        co_await std::move(close);
        conn->cancel();
    }

    // After the peer's close frame: the stream answers it and waits for the peer to close the
    // connection. That ends the read; a peer that does not finish is cut off after the bound.
    core::Task<void> settle_close(std::shared_ptr<Conn> conn) {
        // The stop signal ends this wait as well, so a settling close does not delay a shutdown.
        auto settle = wait_until(std::chrono::steady_clock::now() + kCloseLimit, [conn] { return conn->read_ready; });
        co_await std::move(settle);
        conn->cancel();
    }

    // Without a session, that is before the first READY or after the session was dropped, the
    // sequence is null.
    std::string heartbeat() const {
        return gateway_heartbeat_payload(session_ ? session_->seq : std::optional<std::uint64_t>());
    }

    // Takes one connection through its whole life and reports how it ended. After each step the
    // stop flag is checked before the step's own result, because a stop makes that step fail and
    // would otherwise pass for a network error and cause a reconnect.
    core::Task<Outcome> connect_once() {
        if (stop_->raised()) co_return end_with();
        // A resume goes to the address kept with the session, a new session to the configured
        // gateway.
        const std::string base = session_ ? session_->resume_url : config_.gateway_url;
        const auto address = parse_gateway_address(gateway_url(base));
        if (!address) {
            status_.retrying();
            // No reset: the attempt got nowhere, so the waits keep growing.
            co_return reconnect(false);
        }
        std::shared_ptr<Conn> conn;
        if (address->tls) {
            auto ctx = tls_context(config_);
            conn = std::make_shared<WsConn<TlsWs>>(strand_, config_.max_frame, strand_, *ctx);
            tls_ = ctx;  // the context outlives the stream that uses it
        } else {
            conn = std::make_shared<WsConn<PlainWs>>(strand_, config_.max_frame, strand_);
        }
        // Published before `open` starts, so that a stop can end even the name lookup.
        live_->conn = conn;
        live_->connecting = true;

        // Capturing by reference works because this frame awaits the call before it leaves the
        // scope.
        auto open = bounded(conn, kConnectLimit, [&]() { return conn->open(*address); });
        const error_code open_ec = co_await std::move(open);
        if (stop_->raised()) {
            conn->cancel();
            co_return end_with();
        }
        if (open_ec) {
            conn->cancel();
            status_.retrying();
            co_return reconnect(false);
        }

        // HELLO first, within its time.
        conn->start_read(wake_);
        // A close frame ends the wait too, since the read itself may complete much later.
        auto hello_wait = wait_until(std::chrono::steady_clock::now() + kHelloLimit,
                                     [c = conn.get()] { return c->read_ready || c->close_seen; });
        co_await std::move(hello_wait);
        if (stop_->raised()) {
            conn->cancel();
            co_return end_with();
        }
        if (conn->close_seen) {
            // Not a hello either: the connection starts again once the close is over.
            auto settle = settle_close(conn);
            co_await std::move(settle);
            co_return reconnect(false);
        }
        std::optional<std::uint64_t> interval;
        if (conn->read_ready && !conn->read_error && conn->got_text()) {
            // Marks the outcome as taken; without this the main wait would treat the emptied
            // buffer as a new message.
            conn->read_ready = false;
            try {
                interval = hello_interval(core::json_read_strict(conn->take_text()));
            } catch (...) {
                // Not a hello: without an interval the connection starts again below.
            }
        }
        // Timeout, read error, binary message and a frame that is no HELLO all end up here.
        if (!interval) {
            conn->cancel();
            co_return reconnect(false);
        }

        // The session stays in place during a resume; it goes only when an outcome drops it or a
        // new READY replaces it.
        const std::string opening = session_ ? gateway_resume_payload(token_, session_->id, session_->seq)
                                             : gateway_identify_payload(token_);
        auto send = conn->write_text(opening);
        const error_code send_ec = co_await std::move(send);
        // From here on the stop's waker leaves the socket alone, and the main wait closes it in
        // order.
        live_->connecting = false;
        if (stop_->raised()) {
            conn->cancel();
            co_return end_with();
        }
        if (send_ec) {
            conn->cancel();
            co_return reconnect(false);
        }

        auto main = main_wait(conn, std::chrono::milliseconds(*interval));
        Outcome o = co_await std::move(main);
        // Closes the socket however the main wait ended. This also ends a read still pending,
        // whose handler holds the connection.
        conn->cancel();
        co_return o;
    }

    // Serves three sources: the stop signal (0), the heartbeat (1) and the incoming side (2). Each
    // round handles one that is ready, or sleeps until the next heartbeat or a wake-up. It leaves
    // only through an Outcome.
    core::Task<Outcome> main_wait(std::shared_ptr<Conn> conn, std::chrono::milliseconds interval) {
        // The first beat comes after a random share of the interval: 40000 ms and 0.25 give 10000
        // ms. Later ones follow at full intervals.
        auto next_tick = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * config_.pacing.unit_random());
        // Starts as true because no beat is outstanding yet; otherwise the first tick would take
        // the connection for dead.
        bool acked = true;
        // Passed on as the reset flag, so a connection that fails before READY or RESUMED does not
        // shorten the next wait.
        bool established = false;
        std::array<int, 3> order{0, 1, 2};
        for (;;) {
            // Keeps one read going, also across heartbeats. After a finished read the next one
            // waits until its message has been taken.
            if (!conn->read_pending && !conn->read_ready) conn->start_read(wake_);
            const auto now = std::chrono::steady_clock::now();
            // Once the peer's close frame is in, the stream holds its writes until the close is
            // over: no heartbeat goes out after it.
            const bool ready[3] = {stop_->raised(), now >= next_tick && !conn->close_seen,
                                   conn->read_ready || conn->close_seen};
            if (!ready[0] && !ready[1] && !ready[2]) {
                // Stop, finished read and close frame cancel this timer, so the sleep ends early
                // for them.
                wake_->expires_at(next_tick);
                error_code ec;
                co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // A fresh order each time, so that no source starves the others.
            std::shuffle(order.begin(), order.end(), order_);
            // The start value does not matter: at least one source is ready here, so the loop sets
            // `pick`.
            int pick = 0;
            for (int k : order)
                if (ready[k]) {
                    pick = k;
                    break;
                }
            if (pick == 0) {
                auto close = close_and_end(conn);
                co_await std::move(close);
                co_return end_with();
            }
            if (pick == 1) {
                // Counted from the planned time and not from now, so small delays do not add up.
                next_tick += interval;
                // No answer since the previous beat: the connection counts as dead. The session is
                // kept, so the next one can resume.
                if (!acked) co_return reconnect(established);
                acked = false;
                auto beat = conn->write_text(heartbeat());
                // A non-empty error code counts as true, so this is the failed write.
                if (co_await std::move(beat)) co_return reconnect(established);
                continue;
            }
            if (conn->close_seen) {
                // The code decides, however the peer ends the connection after it.
                auto settle = settle_close(conn);
                co_await std::move(settle);
                // A close frame without a code is treated as 1000, which keeps the session.
                const CloseAction action = close_action(conn->close_code == 0 ? 1000 : conn->close_code);
                if (action.kind == CloseKind::Fatal) co_return end_with(action.reason);
                // After 4009, for example, the session is dropped and the next connection
                // identifies.
                co_return reconnect(established, action.kind == CloseKind::DropSession);
            }
            // Taken now, so every `continue` below leads to a new read.
            conn->read_ready = false;
            if (conn->read_error) co_return reconnect(established);
            if (!conn->got_text()) {
                // A binary message is thrown away; left in the buffer, it would end up in front of
                // the next one.
                conn->buffer.consume(conn->buffer.size());
                continue;
            }
            nlohmann::json frame;
            try {
                frame = core::json_read_strict(conn->take_text());
            } catch (...) {
                continue;  // a frame that does not parse is skipped
            }
            if (!frame.is_object()) continue;
            const auto seq_it = frame.find("s");
            const auto seq = seq_it == frame.end() ? std::nullopt : json_u64(*seq_it);
            // Frames without a usable number leave the last one in place. READY's own number is
            // stored with the session it creates.
            if (seq && session_) session_->seq = seq;
            const auto op_it = frame.find("op");
            const auto op_value = op_it == frame.end() ? std::nullopt : json_u64(*op_it);
            if (!op_value) continue;
            const std::uint64_t op = *op_value;
            // Stands in for a missing `d`, so the code below has a value to refer to.
            static const nlohmann::json null_data;
            const auto d_it = frame.find("d");
            const nlohmann::json& d = d_it == frame.end() ? null_data : *d_it;
            switch (op) {
                case 0: {
                    // Checked at every dispatch: once the vault holds no key, the event is not
                    // passed on and the task ends without an error text.
                    if (!deps_.vault.holds_key()) {
                        auto close = close_and_end(conn);
                        co_await std::move(close);
                        co_return end_with();
                    }
                    const auto t_it = frame.find("t");
                    const std::string t = t_it != frame.end() && t_it->is_string() ? t_it->get<std::string>() : "";
                    if (t == "READY") {
                        Session s;
                        s.seq = seq;
                        s.id = json_nonempty_str(d, "session_id").value_or("");
                        const auto resume = json_nonempty_str(d, "resume_gateway_url");
                        // A resume address that is missing or not allowed does not cost the
                        // session; the configured gateway is used for it.
                        s.resume_url = resume && resume_url_allowed(*resume, config_.gateway_url) ? *resume
                                                                                                 : config_.gateway_url;
                        session_ = std::move(s);
                        established = true;
                        status_.ready(d);
                    } else if (t == "RESUMED") {
                        established = true;
                        status_.resumed();
                    } else if (t == "GUILD_CREATE") {
                        const auto id = json_nonempty_str(d, "id");
                        const auto name = json_nonempty_str(d, "name");
                        if (id && name) status_.guild_add(*id, *name);
                    } else if (t == "GUILD_DELETE") {
                        // `contains` has to come first: reading a missing key from a const object
                        // is undefined. A guild marked unavailable is only out of service and
                        // stays in the list.
                        const bool outage = d.is_object() && d.contains("unavailable") && d["unavailable"] == true;
                        if (!outage)
                            if (auto id = json_nonempty_str(d, "id")) status_.guild_remove(*id);
                    } else if (t == "MESSAGE_CREATE") {
                        relay_message_create(deps_.discord, deps_.events, d);
                    } else if (t == "MESSAGE_UPDATE") {
                        relay_message_update(deps_.discord, deps_.events, d);
                    } else if (t == "MESSAGE_DELETE" || t == "MESSAGE_DELETE_BULK") {
                        relay_message_delete(deps_.discord, deps_.events, d);
                    }
                    break;
                }
                case 1: {
                    // The server asks for a beat at once. It is an extra one: neither the schedule
                    // nor `acked` changes.
                    auto beat = conn->write_text(heartbeat());
                    if (co_await std::move(beat)) co_return reconnect(established);
                    break;
                }
                case 7:
                    // The server asks for a new connection; the session is kept for resuming.
                    co_return reconnect(established);
                case 9:
                    // `d` says whether the session can be resumed. Only a literal true keeps it;
                    // false, null or a missing value drops it.
                    co_return reconnect(established, !(d == true));
                case 11:
                    // The answer to our beat, which the next tick checks for.
                    acked = true;
                    break;
                default:
                    break;
            }
        }
    }

    GatewayDeps deps_;
    const DiscordConfig& config_;
    std::string& token_;
    StatusUpdates status_;
    std::shared_ptr<StopSignal> stop_;
    asio::any_io_executor strand_;
    // One timer for the waits between and within connections. Shared, because read handlers hold
    // it and may finish after the run.
    std::shared_ptr<asio::steady_timer> wake_;
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
    std::shared_ptr<asio::ssl::context> tls_;
    // Empty until the first READY and again after a drop; decides between RESUME and IDENTIFY.
    std::optional<Session> session_;
    std::minstd_rand order_;
};

// The loop gets its own copy of the token, and each copy is overwritten by the coroutine that
// holds it. The final status goes out before `task_ended` drops the signal, because after that a
// connect may start a new task. When the epoch has moved on, `task_ended` changes nothing.
core::Task<void> gateway_task(GatewayDeps deps, std::string token, std::uint64_t epoch,
                              std::shared_ptr<StopSignal> stop) {
    auto loop = discord_gateway_loop(deps, token, epoch, stop);
    std::optional<std::string> reason = co_await std::move(loop);
    std::fill(token.begin(), token.end(), '\0');
    StatusUpdates(deps.discord, deps.events, epoch).stopped(reason);
    deps.discord.task_ended(epoch);
}

}  // namespace

core::Task<std::optional<std::string>> discord_gateway_loop(GatewayDeps deps, std::string token, std::uint64_t epoch,
                                                            std::shared_ptr<StopSignal> stop) {
    // The caller's executor has to be a strand: GatewayRun relies on it in place of locks.
    auto strand = co_await asio::this_coro::executor;
    GatewayRun run(deps, token, epoch, std::move(stop), strand);
    auto task = run.run();
    auto reason = co_await std::move(task);
    // Only after the run has finished, since it reads this string by reference for every opening
    // frame.
    std::fill(token.begin(), token.end(), '\0');
    co_return reason;
}

void start_gateway_task(GatewayDeps deps, std::string token, std::uint64_t epoch, std::shared_ptr<StopSignal> stop) {
    // A strand for each task: its handlers run one at a time, yet it does not hold up an earlier
    // task that is still closing.
    auto strand = deps.runtime.make_strand();
    auto task = gateway_task(deps, std::move(token), epoch, std::move(stop));
    deps.runtime.spawn_on(strand, "discord gateway", std::move(task));
}

}  // namespace ovik::discord
