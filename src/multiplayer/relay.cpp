/*
 * Carries TCP connections through a relay server over WebSockets, for both ends. The hosting end
 * keeps a control socket open, and for each connection announced there it dials a further
 * WebSocket and bridges it to a local endpoint. The joining end listens on a loopback port and
 * gives each accepted connection a WebSocket of its own. Each side runs as a RoomTask whose
 * coroutines share one strand; its fields have no lock and rely on being used there, and its
 * abort() calls the closers that running coroutines have registered.
 */
#include "multiplayer/relay.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/endpoints.hpp"
#include "core/random.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace ovik::multiplayer {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
// Makes an awaited operation return its error code as a value instead of throwing, which the `auto
// [ec, ...]` lines below depend on.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

void to_json(nlohmann::ordered_json& j, const RelayStatus& s) {
    j = nlohmann::ordered_json{{"state", s.state}, {"addr", s.addr}, {"expires", s.expires}};
    // The key is left out when there is no reason, rather than written as null.
    if (s.reason) j["reason"] = *s.reason;
}

// The environment variable wins over the built-in endpoint unless it is unset, blank or not valid
// UTF-8. Trailing slashes are dropped because callers append paths such as "/v1/host".
std::string relay_base_url() {
    std::string base;
    const char* v = std::getenv("QEL_RELAY_URL");
    if (v != nullptr && core::valid_utf8(v)) {
        std::string text = v;
        if (!core::trim_unicode_space(text).empty()) base = text;
    }
    if (base.empty()) base = core::endpoints().relay.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

namespace {

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1"; }

}  // namespace

// Gives the relay's base in its http form: wss becomes https, and unencrypted ws becomes http for
// a loopback host alone. Anything else throws the same word that an unreachable relay gives.
std::string relay_url_checked() {
    const std::string base = relay_base_url();
    if (base.starts_with("wss://")) return "https://" + base.substr(6);
    if (base.starts_with("ws://")) {
        const std::string rest = base.substr(5);
        std::string host = rest.substr(0, rest.find('/'));
        if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
        if (loopback_host(host)) return "http://" + rest;
    }
    throw Error("relay_down");
}

bool invite_code_valid(std::string_view code) {
    // Digits and letters without 0, 1, I, O, l and o, which are easily misread. That leaves 56
    // characters, and upper and lower case are distinct.
    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz";
    if (code.size() != 9) return false;
    for (char c : code)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::string RelayErr::debug() const { return std::string(refused ? "Refused" : "Net") + "(\"" + text + "\")"; }

// Passes on only the refusals listed here, so a refused "cap" gives "relay_cap". A network
// failure, or a refusal such as "http_502" or "auth_down", gives "relay_down".
std::string relay_error_word(const RelayErr& e) {
    if (e.refused)
        for (const char* w : {"cap", "auth", "full", "brake", "slow_down", "unverified"})
            if (e.text == w) return std::string("relay_") + w;
    return "relay_down";
}

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One relay WebSocket, plain (loopback) or TLS.
struct Ws {
    // The stream is held by pointer, so moving a Ws leaves the stream itself in place. A
    // moved-from Ws holds null, and visit() must not be called on it.
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> s;
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, s);
    }
    // Drops the TCP connection without a WebSocket close frame. Pending reads and writes then
    // finish with an error, and the coroutines here use that to wake one another; the result is
    // ignored, so a second call does no harm.
    void close_socket() {
        visit([](auto& ws) {
            beast::error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
        });
    }
};

struct Url {
    bool tls = false;
    std::string host;  // without brackets
    // The authority as written, with brackets and port, for the handshake's Host header; `host` is
    // the bare form for name lookup and the certificate check.
    std::string host_header;
    std::string port;
    std::string target;
};

std::optional<Url> parse_url(const std::string& url) {
    Url u;
    std::string rest;
    if (url.starts_with("wss://")) {
        u.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    u.host_header = authority;
    // Brackets are handled apart because the last colon of an IPv6 address is not a port
    // separator. "[::1]:9000/x" gives host "::1", port "9000" and target "/x", while host_header
    // keeps "[::1]:9000".
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            u.port = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) u.port = authority.substr(colon + 1);
    }
    if (u.host.empty()) return std::nullopt;
    if (u.port.empty()) u.port = u.tls ? "443" : "80";
    // Plain ws is allowed to this machine only, since the room key and the bearer token travel in
    // the request headers and would otherwise cross the network unencrypted.
    if (!u.tls && !(u.host == "127.0.0.1" || u.host == "localhost" || u.host == "::1")) return std::nullopt;
    return u;
}

using Headers = std::vector<std::pair<std::string, std::string>>;
using Connected = std::variant<Ws, RelayErr>;

template <class W>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws, u, headers are the awaiting caller's, which awaits this where it is made
core::Task<std::optional<RelayErr>> ws_handshake(W& ws, const Url& u, const Headers& headers) {
    // The headers are captured by copy because the stream keeps this decorator after the handshake
    // coroutine and its arguments are gone.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [n, v] : headers) req.set(n, v);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, u.host_header, u.target, tuple_awaitable);
    if (!ec) co_return std::nullopt;
    // The relay answered with ordinary HTTP instead of upgrading, which counts as refused. The
    // host loop depends on that flag: it retries network failures but gives up on most refusals.
    if (ec == websocket::error::upgrade_declined) {
        std::string word = "http_" + std::to_string(res.result_int());
        try {
            auto body = core::json_read_strict(res.body());
            // A JSON body whose "error" is "cap" gives the word "cap"; an answer that is not JSON,
            // with status 502, keeps "http_502".
            if (body.is_object() && body.contains("error") && body["error"].is_string()) word = body["error"].get<std::string>();
        } catch (const std::exception&) {
        }
        co_return RelayErr{true, word};
    }
    co_return RelayErr{false, ec.message()};
}

// Goes through name lookup, TCP, TLS for wss, and the WebSocket handshake, with no time limit of
// its own; relay_ws_connect races it against a timer.
core::Task<Connected> ws_connect_unbounded(std::string url, Headers headers) {
    auto u = parse_url(url);
    if (!u) co_return RelayErr{false, "bad url"};
    auto ex = co_await net::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u->host, u->port, tuple_awaitable);
    if (rec) co_return RelayErr{false, rec.message()};
    if (!u->tls) {
        auto ws = std::make_unique<PlainWs>(ex);
        auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, tuple_awaitable);
        if (cec) co_return RelayErr{false, cec.message()};
        // Turns off Nagle's delay so that small writes leave at once. A failure lands in cec and
        // is ignored, as the connection works without the option.
        beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), cec);
        auto task = ws_handshake(*ws, *u, headers);
        if (auto err = co_await std::move(task)) co_return *err;
        co_return Ws{std::move(ws)};
    }
    // Built once, on the first TLS connection, and shared by the later ones, which saves loading
    // the system's certificates each time. Being static, it outlives the streams that refer to it.
    static net::ssl::context tls = [] {
        net::ssl::context c(net::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(net::ssl::verify_peer);
        return c;
    }();
    auto ws = std::make_unique<TlsWs>(ex, tls);
    auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, tuple_awaitable);
    if (cec) co_return RelayErr{false, cec.message()};
    // The name must be set before the TLS handshake, so that a server with several certificates
    // can choose. verify_peer alone checks the chain; the callback below adds that the certificate
    // belongs to this host.
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), u->host.c_str());
    ws->next_layer().set_verify_callback(net::ssl::host_name_verification(u->host));
    auto [hec] = co_await ws->next_layer().async_handshake(net::ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return RelayErr{false, hec.message()};
    auto task = ws_handshake(*ws, *u, headers);
    if (auto err = co_await std::move(task)) co_return *err;
    co_return Ws{std::move(ws)};
}

// The bound covers all the connection's steps together, not each one. When the timer wins, the
// connecting task is cancelled and its half-made stream is destroyed with it.
core::Task<Connected> relay_ws_connect(std::string url, Headers headers, std::chrono::steady_clock::duration bound) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex, bound);
    auto task = ws_connect_unbounded(std::move(url), std::move(headers));
    // The operator flattens the task's own variant into its result: Ws, RelayErr, or the timer.
    auto got = co_await (std::move(task) || timer.async_wait(tuple_awaitable));
    if (auto* ws = std::get_if<Ws>(&got)) co_return std::move(*ws);
    if (auto* err = std::get_if<RelayErr>(&got)) co_return *err;
    co_return RelayErr{false, "timeout"};
}

// `kind` decides which fields are filled: "open" sets room and expires, "conn" sets conn,
// "closing" sets reason; the rest keep their defaults.
struct Ctl {
    std::string kind;  // "open", "conn", "closing"
    std::string room;
    std::uint64_t expires = 0;
    std::string conn;
    std::string reason;
};

// A message is an object with exactly one key, its kind, whose value may be an object or an array.
// {"open":{"room":"R","expires":9}} and {"open":["R",9]} read the same. Unknown kinds, missing
// fields, wrong types and broken JSON all give nothing instead of throwing.
std::optional<Ctl> ctl_read(std::string_view text) {
    try {
        auto j = core::json_read_strict(text);
        if (!j.is_object() || j.size() != 1) return std::nullopt;
        auto it = j.begin();
        const Json& v = it.value();
        auto field = [&](const char* name, std::size_t index) -> const Json* {
            if (v.is_object()) return v.contains(name) ? &v[name] : nullptr;
            if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
            return nullptr;
        };
        Ctl c;
        c.kind = it.key();
        if (c.kind == "open") {
            auto* room = field("room", 0);
            auto* exp = field("expires", 1);
            // The expiry must be a non-negative whole number; -1 or 9.5 makes the whole message
            // unreadable.
            if (!room || !room->is_string() || !exp || !exp->is_number_unsigned()) return std::nullopt;
            c.room = room->get<std::string>();
            c.expires = exp->get<std::uint64_t>();
        } else if (c.kind == "conn") {
            auto* conn = field("conn", 0);
            if (!conn || !conn->is_string()) return std::nullopt;
            c.conn = conn->get<std::string>();
        } else if (c.kind == "closing") {
            auto* reason = field("reason", 0);
            if (!reason || !reason->is_string()) return std::nullopt;
            c.reason = reason->get<std::string>();
        } else {
            return std::nullopt;
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One frame: its text and kind, or the end of the connection.
struct Frame {
    bool ended = false;
    bool text = false;
    std::string data;
};

// One whole message into `buffer` (appended); false at the end of the connection.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws, buffer are the awaiting caller's, which awaits this where it is made
core::Task<bool> read_message(Ws& ws, beast::flat_buffer& buffer) {
    // Beast handles incoming pings and close frames while a read is pending, so a connection needs
    // a reader even when no data is expected. A close from the peer ends the read with an error,
    // which becomes false here.
    auto task = ws.visit([&](auto& s) { return s.async_read(buffer, tuple_awaitable); });
    auto [ec, n] = co_await std::move(task);
    co_return !ec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws is the awaiting caller's, which awaits this where it is made
core::Task<Frame> read_frame(Ws& ws) {
    beast::flat_buffer buffer;
    auto task = read_message(ws, buffer);
    if (!co_await std::move(task)) co_return Frame{true, false, {}};
    const bool text = ws.visit([](auto& s) { return s.got_text(); });
    co_return Frame{false, text, beast::buffers_to_string(buffer.data())};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): ws is the awaiting caller's, which awaits this where it is made
core::Task<std::optional<Ctl>> relay_next_ctl(Ws& ws, std::chrono::steady_clock::duration bound) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex, bound);
    bool timed_out = false;
    // Closing the socket when the time is up makes the pending read fail, and that is what gets
    // the loop below to end.
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
            timed_out = true;
            ws.close_socket();
        }
    });
    std::optional<Ctl> out;
    for (;;) {
        auto task = read_frame(ws);
        Frame f = co_await std::move(task);
        if (f.ended) break;
        // Binary frames are skipped; the first text frame settles the result, even if it cannot be
        // read as a control message.
        if (!f.text) continue;
        out = ctl_read(f.data);
        break;
    }
    timer.cancel();
    // A message that arrived just as the timer closed the socket is dropped, because its
    // connection is gone.
    if (timed_out) co_return std::nullopt;
    co_return out;
}

// Accepts 8 to 64 letters, digits, hyphens or underscores. The names are put into URL paths
// without escaping, so a slash, a question mark or a space must not get through.
bool conn_name_ok(std::string_view conn) {
    if (conn.size() < 8 || conn.size() > 64) return false;
    for (char c : conn)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

struct Opened {
    Ws ws;
    std::string room;
    std::uint64_t expires = 0;
};

// Dials the relay's control address and waits for its "open" message, with a separate time limit
// for each of the two steps. On success the socket moves into the result, ready for control_loop.
core::Task<std::variant<Opened, RelayErr>> relay_host_open(std::string base, std::string key, std::optional<std::string> token,
                                                         // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): timing is the awaiting caller's, which awaits this where it is made
                                                         const RelayTiming& timing) {
    Headers headers{{"x-qel-room-key", key}};
    if (token) headers.emplace_back("authorization", "Bearer " + *token);
    auto connect = relay_ws_connect(base + "/v1/host", std::move(headers), timing.connect);
    auto conn = co_await std::move(connect);
    if (auto* err = std::get_if<RelayErr>(&conn)) co_return *err;
    Ws ws = std::get<Ws>(std::move(conn));
    auto next = relay_next_ctl(ws, timing.first_message);
    auto ctl = co_await std::move(next);
    if (!ctl || ctl->kind != "open") {
        ws.close_socket();
        // Marked as not refused, so the host loop treats a silent or odd relay like a network
        // failure and tries again.
        co_return RelayErr{false, "no open"};
    }
    co_return Opened{std::move(ws), ctl->room, ctl->expires};
}

// The room's task and everything it opened, all on one strand, so an abort can close it all.
struct RoomTask : std::enable_shared_from_this<RoomTask> {
    RoomTask(core::Runtime& r, net::strand<core::IoExecutor> s) : rt(r), strand(s) {}
    core::Runtime& rt;
    net::strand<core::IoExecutor> strand;
    // Once set it stays set. Coroutines test it after waiting, because an abort that came while
    // they had no closer registered could not wake them.
    bool aborted = false;
    std::uint64_t next_id = 0;
    // The closers of the coroutines now running, by id. Ids only grow, so a late remove() cannot
    // hit another's entry.
    std::map<std::uint64_t, std::function<void()>> closers;

    std::uint64_t add(std::function<void()> f) {
        closers.emplace(++next_id, std::move(f));
        return next_id;
    }
    void remove(std::uint64_t id) { closers.erase(id); }
    void abort() {
        aborted = true;
        // The map is moved out first, so a closer that leads to remove() does not change the map
        // being walked.
        auto all = std::move(closers);
        for (auto& [id, f] : all) f();
    }
};

// Keeps a closer registered for as long as this object lives. Closers refer to locals of the
// coroutine, so it must be declared after them in order to be destroyed before them.
struct Registered {
    RoomTask& room;
    std::uint64_t id;
    Registered(RoomTask& r, std::function<void()> f) : room(r), id(r.add(std::move(f))) {}
    ~Registered() { room.remove(id); }
};

// A missing reason clears the old one, while a missing expiry keeps it. The lock is released
// before notify runs, so the callback can lock run.mu itself to read the status.
void status_set(RelayRun& run, const std::function<void()>& notify, std::string state, std::optional<std::string> reason,
                std::optional<std::uint64_t> expires) {
    {
        std::lock_guard lock(run.mu);
        run.status.state = std::move(state);
        run.status.reason = std::move(reason);
        if (expires) run.status.expires = *expires;
    }
    if (notify) notify();
}

constexpr std::size_t kBridgeRead = 16384;
// How long the ending waits on the close frame (and the peer's answer) before dropping the socket.
constexpr auto kBridgeCloseBound = std::chrono::seconds(1);

// Runs four coroutines over one WebSocket and one TCP socket: a copier for each direction, a
// pinger and a closer. Whichever copier ends first, a failed ping or an abort calls finish(), and
// the closer then says goodbye and drops both sockets, which ends the others.
core::Task<void> relay_bridge(std::shared_ptr<RoomTask> room, Ws ws, tcp::socket sock) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer ping(ex);
    // Used as a signal, not a clock: it is set never to expire, and finish() cancels it to wake
    // the closer.
    net::steady_timer ending(ex, net::steady_timer::time_point::max());
    bool done = false;
    // Wakes the closer; the sockets stay open until it has said goodbye.
    auto finish = [&] {
        if (done) return;
        done = true;
        ping.cancel();
        ending.cancel();
    };
    // An abort goes through finish() too, so the peer still gets a close frame where a bare close
    // would have cut it off.
    Registered reg(*room, finish);
    // One read from the TCP side leaves as one frame, masked and sent in a single write.
    ws.visit([](auto& s) {
        s.binary(true);
        s.auto_fragment(false);
        s.write_buffer_bytes(kBridgeRead);
    });
    auto ws_to_tcp = [&]() -> core::Task<void> {
        // One buffer for the life of the bridge: a message is written out from where it was read.
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            // Clearing keeps the memory. Above 65536 bytes it is given back, so that one huge
            // message does not hold its space for the life of the bridge.
            if (buffer.capacity() > 4 * kBridgeRead) buffer.shrink_to_fit();
            auto task = read_message(ws, buffer);
            if (!co_await std::move(task)) break;
            // Text frames are not part of the TCP byte stream, which is why this end sends its own
            // data as binary.
            if (ws.visit([](auto& s) { return s.got_text(); })) continue;
            auto [ec, n] = co_await net::async_write(sock, buffer.data(), tuple_awaitable);
            if (ec) break;
        }
        finish();
    };
    auto tcp_to_ws = [&]() -> core::Task<void> {
        std::vector<char> buf(kBridgeRead);
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), tuple_awaitable);
            // Bytes that arrive after finish() are dropped, since the closer may already be
            // sending the close frame.
            if (ec || n == 0 || done) break;
            // The write is awaited before the next read. Beast allows one write at a time, and a
            // slow relay thereby slows the reading from the local side instead of filling memory.
            auto task = ws.visit([&](auto& s) { return s.async_write(net::buffer(buf.data(), n), tuple_awaitable); });
            auto [wec, wn] = co_await std::move(task);
            if (wec) break;
        }
        finish();
    };
    auto pinger = [&]() -> core::Task<void> {
        for (;;) {
            ping.expires_after(std::chrono::seconds(30));
            auto [ec] = co_await ping.async_wait(tuple_awaitable);
            if (ec || done) co_return;
            auto task = ws.visit([](auto& s) { return s.async_ping({}, tuple_awaitable); });
            auto [pec] = co_await std::move(task);
            if (pec) {
                // A failed ping reveals a dead connection even when neither side has anything to
                // send.
                finish();
                co_return;
            }
        }
    };
    // A close frame without a code, within a bound (its failure does not matter), then the TCP
    // write side; dropping both sockets ends whatever read is still waiting.
    auto closer = [&]() -> core::Task<void> {
        // cancel() wakes only a wait that is already pending. If finish() came earlier, waiting
        // here would never end, hence the test of `done`.
        if (!done) co_await ending.async_wait(tuple_awaitable);
        net::steady_timer bound(ex, kBridgeCloseBound);
        bool closed = false;
        // These two race. If the goodbye finishes within a second, it cancels the bound and the
        // socket is left for the code below. If the second runs out first, closing the socket
        // makes the goodbye fail, so both return either way.
        auto say_close = [&]() -> core::Task<void> {
            auto task = ws.visit([](auto& s) { return s.async_close(websocket::close_code::none, tuple_awaitable); });
            co_await std::move(task);
            closed = true;
            bound.cancel();
        };
        auto keep_bound = [&]() -> core::Task<void> {
            co_await bound.async_wait(tuple_awaitable);
            if (!closed) ws.close_socket();
        };
        co_await (say_close() && keep_bound());
        beast::error_code ec;
        // Shutting down the sending side tells the local program that the stream has ended. The
        // closes that follow make the copiers' pending reads fail.
        sock.shutdown(tcp::socket::shutdown_send, ec);
        sock.close(ec);
        ws.close_socket();
    };
    auto a = ws_to_tcp();
    auto b = tcp_to_ws();
    auto c = pinger();
    auto d = closer();
    // Waits for all four, since they refer to this frame's sockets, timers and flags and must be
    // finished before it goes.
    co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
}

// Serves one announced connection: first the relay's WebSocket, then the local endpoint, then the
// bridge. A failure at either step ends this connection quietly and leaves the room running.
core::Task<void> relay_host_accept(std::shared_ptr<RoomTask> room, std::string url, std::string key, tcp::endpoint local,
                                   RelayTiming timing) {
    auto connect = relay_ws_connect(url, {{"x-qel-room-key", key}}, timing.connect);
    auto conn = co_await std::move(connect);
    // An abort during the dialling had no closer of this coroutine to call, so it has to be
    // noticed here before a bridge is started.
    if (std::holds_alternative<RelayErr>(conn) || room->aborted) co_return;
    Ws ws = std::get<Ws>(std::move(conn));
    tcp::socket sock(co_await net::this_coro::executor);
    auto [ec] = co_await sock.async_connect(local, tuple_awaitable);
    if (ec) co_return;
    sock.set_option(tcp::no_delay(true), ec);
    auto bridge = relay_bridge(room, std::move(ws), std::move(sock));
    co_await std::move(bridge);
}

// Reads the control connection until it ends; the close reason when the relay gave one.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): ws, base, key, room_id, timing are the awaiting caller's, which awaits this where it is made
core::Task<std::optional<std::string>> control_loop(std::shared_ptr<RoomTask> room, Ws& ws, const std::string& base,
                                                    const std::string& key, const std::string& room_id, tcp::endpoint local,
                                                    const RelayTiming& timing) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    auto ex = co_await net::this_coro::executor;
    net::steady_timer ping(ex);
    bool done = false;
    // On abort the control socket is closed outright, without a close frame; the reader then ends
    // by itself and the cancelled timer ends the pinger.
    Registered reg(*room, [&] {
        done = true;
        ping.cancel();
        ws.close_socket();
    });
    std::optional<std::string> reason;
    auto reader = [&]() -> core::Task<void> {
        for (;;) {
            auto task = read_frame(ws);
            Frame f = co_await std::move(task);
            if (f.ended) break;
            if (!f.text) continue;
            auto ctl = ctl_read(f.data);
            // A text message that cannot be read, or is of an unknown kind, is ignored and does
            // not cost the room its control connection.
            if (!ctl) continue;
            if (ctl->kind == "conn") {
                if (!conn_name_ok(ctl->conn)) continue;
                // Spawned and not awaited, so further announcements are read while this one
                // connects. The URL is a new string and the key is taken by value, because the
                // references held here may be gone before that task ends.
                room->rt.spawn_on(room->strand, "multiplayer relay connection",
                                  relay_host_accept(room, base + "/v1/accept/" + room_id + "/" + ctl->conn, key, local, timing));
            } else if (ctl->kind == "closing") {
                reason = ctl->reason;
                break;
            }
        }
        done = true;
        ping.cancel();
    };
    auto pinger = [&]() -> core::Task<void> {
        for (;;) {
            ping.expires_after(timing.ping);
            auto [ec] = co_await ping.async_wait(tuple_awaitable);
            if (ec || done) co_return;
            auto task = ws.visit([](auto& s) { return s.async_ping({}, tuple_awaitable); });
            auto [pec] = co_await std::move(task);
            if (pec) {
                // Ending the pinger alone would leave the reader waiting on a dead connection;
                // closing the socket ends it and so leads to a reconnect.
                ws.close_socket();
                co_return;
            }
        }
    };
    auto a = reader();
    auto b = pinger();
    co_await (std::move(a) && std::move(b));
    ws.close_socket();
    co_return reason;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): timing is the awaiting caller's, which awaits this where it is made
core::Task<void> sleep_for(std::shared_ptr<RoomTask> room, const RelayTiming& timing, std::chrono::seconds d) {
    // A sleep supplied in `timing` takes the place of the timer; no closer is registered for it
    // here.
    if (timing.sleep) {
        auto task = timing.sleep(d);
        co_await std::move(task);
        co_return;
    }
    net::steady_timer timer(co_await net::this_coro::executor, d);
    // An abort cuts the wait short. The function then returns normally, so the caller must test
    // room->aborted itself.
    Registered reg(*room, [&timer] { timer.cancel(); });
    co_await timer.async_wait(tuple_awaitable);
}

// Each turn of the outer loop is the life of one control connection, and the inner loop finds the
// next one. Bridges already running have their own sockets, so losing the control connection does
// not end them.
core::Task<void> relay_host_loop(std::shared_ptr<RoomTask> room, std::shared_ptr<RelayRun> run, Ws ws, std::string base,
                                 std::string key, std::string room_id, tcp::endpoint local, std::function<void()> notify,
                                 RelayTiming timing) {
    for (;;) {
        auto loop = control_loop(room, ws, base, key, room_id, local, timing);
        auto reason = co_await std::move(loop);
        if (room->aborted) co_return;
        // These three reasons close the room for good and are stored as they stand, without the
        // "relay_" prefix used further down. Another reason, or a connection lost without one,
        // leads to a reconnect.
        if (reason && (*reason == "cap" || *reason == "replaced" || *reason == "expired")) {
            status_set(*run, notify, "closed", *reason, std::nullopt);
            co_return;
        }
        status_set(*run, notify, "reconnecting", std::nullopt, std::nullopt);
        std::chrono::seconds delay(1);
        for (;;) {
            auto pause = sleep_for(room, timing, delay);
            co_await std::move(pause);
            if (room->aborted) co_return;
            // A reconnect sends the room key alone; the token is used for the first opening only.
            auto open = relay_host_open(base, key, std::nullopt, timing);
            auto got = co_await std::move(open);
            if (room->aborted) co_return;
            if (auto* opened = std::get_if<Opened>(&got)) {
                ws = std::move(opened->ws);
                status_set(*run, notify, "open", std::nullopt, opened->expires);
                break;
            }
            const RelayErr& err = std::get<RelayErr>(got);
            // Network failures and these two refusals are retried after 1, 2, 4, 8, 16 and then 30
            // seconds each time. A successful open leaves the loop, so the next loss starts at 1
            // again. Any other refusal closes the room.
            if (!err.refused || err.text == "slow_down" || err.text == "auth_down") {
                delay = std::min(delay * 2, std::chrono::seconds(30));
                continue;
            }
            status_set(*run, notify, "closed", relay_error_word(err), std::nullopt);
            co_return;
        }
    }
}

// One connection to the tunnel: a relay WebSocket of its own, then the bridge.
core::Task<void> relay_tunnel_conn(std::shared_ptr<RoomTask> room, tcp::socket sock, std::string upstream) {
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto connect = relay_ws_connect(upstream, {}, std::chrono::seconds(15));
    auto conn = co_await std::move(connect);
    // The local program was accepted before the relay was reached, so a failure shows up there as
    // a connection that closes at once.
    if (std::holds_alternative<RelayErr>(conn) || room->aborted) {
        sock.close(ec);
        co_return;
    }
    auto bridge = relay_bridge(room, std::get<Ws>(std::move(conn)), std::move(sock));
    co_await std::move(bridge);
}

core::Task<void> relay_tunnel_accept(std::shared_ptr<RoomTask> room, std::shared_ptr<tcp::acceptor> listener, std::string upstream) {
    // Closing the listener makes the pending accept fail, and that ends the loop. The closer holds
    // its own share of the listener.
    Registered reg(*room, [listener] {
        beast::error_code ec;
        listener->close(ec);
    });
    for (;;) {
        auto [ec, sock] = co_await listener->async_accept(tuple_awaitable);
        // These two errors mean only that no connection was ready, so they must not shut the
        // tunnel down as other errors do.
        if (ec == net::error::would_block || ec == net::error::try_again) continue;
        if (ec || room->aborted) break;
        // Each connection gets its own task, so a slow dial to the relay does not hold up the next
        // accept.
        room->rt.spawn_on(room->strand, "multiplayer relay tunnel connection", relay_tunnel_conn(room, std::move(sock), upstream));
    }
    beast::error_code ec;
    listener->close(ec);
}

}  // namespace

struct RelayTunnels::Impl {
    // Guards all the fields below; tunnel() and listeners() take it before touching them.
    mutable std::mutex mu;
    std::map<std::string, std::string> table;  // relay address -> "127.0.0.1:PORT"
    std::string client_id;
    std::vector<std::shared_ptr<RoomTask>> rooms;
    std::vector<std::unique_ptr<core::CancelOnStop>> stops;
};

RelayTunnels::RelayTunnels() : impl_(std::make_shared<Impl>()) {}
RelayTunnels::~RelayTunnels() = default;

std::size_t RelayTunnels::listeners() const {
    std::lock_guard lock(impl_->mu);
    return impl_->table.size();
}

// Turns a relay address into a loopback address that an ordinary TCP client can use. Addresses
// that are not ws or wss come back unchanged, so a caller can pass either sort.
std::string RelayTunnels::tunnel(core::Runtime& rt, const std::string& addr) {
    if (!addr.starts_with("wss://") && !addr.starts_with("ws://")) return addr;
    const auto at = addr.find("/v1/join/");
    // "/v1/join/" has 9 characters, and everything after them must be a valid name. That also
    // rules out a query or a further path, so "?c=" can be appended below.
    if (at == std::string::npos || !conn_name_ok(std::string_view(addr).substr(at + 9))) throw Error("unreachable");
    std::string client_id;
    {
        std::lock_guard lock(impl_->mu);
        // A repeated address gets the port it already has. The client id is made on first need and
        // then shared by all tunnels of this object.
        if (auto it = impl_->table.find(addr); it != impl_->table.end()) return it->second;
        if (impl_->client_id.empty()) impl_->client_id = core::random_token(12);
        client_id = impl_->client_id;
    }
    auto room = std::make_shared<RoomTask>(rt, rt.make_strand());
    auto listener = std::make_shared<tcp::acceptor>(room->strand);
    boost::system::error_code ec;
    listener->open(tcp::v4(), ec);
    // Bound to loopback, so only programs on this machine can connect. Port 0 lets the system
    // choose a free one, which is read back below for the result.
    if (!ec) listener->bind({net::ip::make_address_v4("127.0.0.1"), 0}, ec);
    if (!ec) listener->listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw Error(ec.message());
    const std::string local = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
    // At shutdown the listener and every bridge of this tunnel close.
    auto stop = std::make_unique<core::CancelOnStop>(rt.stop_token(), room->strand, [room] { room->abort(); });
    rt.spawn_on(room->strand, "multiplayer relay tunnel", relay_tunnel_accept(room, listener, addr + "?c=" + client_id));
    std::lock_guard lock(impl_->mu);
    // Recorded only once the listener works, so a failed attempt leaves no entry behind and the
    // next call tries afresh.
    impl_->table[addr] = local;
    impl_->rooms.push_back(room);
    impl_->stops.push_back(std::move(stop));
    return local;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<std::shared_ptr<RelayRun>> relay_host_start(core::Runtime& rt, std::string base, RelayArgs args, tcp::endpoint local,
                                                       std::function<void()> notify, RelayTiming timing) {
    auto strand = rt.make_strand();
    // Opening runs on the room's strand from the start, because the control socket takes its
    // executor there and the room's task goes on using it.
    auto open = net::co_spawn(strand, relay_host_open(base, args.key, args.token, timing), net::use_awaitable);
    auto got = co_await std::move(open);
    if (auto* err = std::get_if<RelayErr>(&got)) {
        std::cerr << "[multiplayer] relay: " << err->debug() << "\n";
        // The first opening is not retried: the caller gets the short word as an exception, while
        // the fuller text goes to the error stream. Retrying begins once a room has been open.
        throw Error(relay_error_word(*err));
    }
    Opened opened = std::get<Opened>(std::move(got));
    auto run = std::make_shared<RelayRun>();
    // The address ends in "/v1/join/" and the room's name, the form that RelayTunnels::tunnel()
    // looks for at the joining end.
    run->status = RelayStatus{"open", base + "/v1/join/" + opened.room, opened.expires, std::nullopt};
    auto room = std::make_shared<RoomTask>(rt, strand);
    // Posted to the strand, so it can be called from any thread although the closers have no lock.
    run->abort = [room] { net::post(room->strand, [room] { room->abort(); }); };
    rt.spawn_on(strand, "multiplayer relay room",
                relay_host_loop(room, run, std::move(opened.ws), base, args.key, opened.room, local, std::move(notify), timing));
    co_return run;
}

void relay_close(core::Runtime& rt, std::shared_ptr<RelayRun> run, std::chrono::steady_clock::duration after) {
    auto timer = std::make_shared<net::steady_timer>(rt.io_executor(), after);
    // The handler holds the timer and the run, which keeps both alive until it fires; without that
    // the timer would be destroyed on return and its wait cancelled. The error code is ignored, so
    // the abort is requested even if the wait ends early.
    timer->async_wait([timer, run](const boost::system::error_code&) {
        if (run->abort) run->abort();
    });
}

}  // namespace ovik::multiplayer
