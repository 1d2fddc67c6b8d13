/*
 * Runs a relay on one event loop thread with two loopback listeners: one takes a single HTTP or
 * WebSocket request per connection, the other raw guest TCP connections. serve_ws() routes
 * requests by target. A guest waits under a generated name, the host hears that name on its
 * control connection, and its accept of the name starts a bridge between the two. Sockets and
 * rooms are touched only on the loop thread, so test-facing methods send such work there; scripts,
 * counters and logs are shared under `mu`, and `cv` wakes waiting tests.
 */
#include "fakes/relay.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/sha256.hpp"

namespace ovik::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace net::experimental::awaitable_operators;
// Errors come back as the first tuple element instead of being thrown, so a peer that goes away
// ends a loop and not the coroutine by exception.
constexpr auto tup = net::as_tuple(net::use_awaitable);

// The state behind the relay, shared by the FakeRelay object and its thread. The order of members
// matters: `ioc` stands before the acceptors and the socket maps, so these are destroyed while
// their loop still exists.
struct FakeRelay::Impl {
    Options opt;
    RelaySync sync;
    net::io_context ioc;
    tcp::acceptor ws_acceptor{ioc};
    tcp::acceptor guest_acceptor{ioc};
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Answers for the coming host openings, oldest first, as a status and an error word.
    std::deque<std::pair<unsigned, std::string>> refusals;
    std::deque<std::pair<unsigned, std::string>> invite_script;
    std::vector<FakeRelay::InviteRequest> invite_requests;
    std::map<std::string, std::pair<std::string, bool>> codes;  // code -> payload, fetched
    bool silent = false;
    // Once an opening has succeeded, the room key alone is enough and the token is no longer asked
    // for.
    bool opened_once = false;
    int opens = 0;
    int accept_count = 0;
    int attempts = 0;
    // Set when a control connection ends and cleared by the next accepted opening.
    bool host_closed = false;
    std::vector<bool> bearers;
    std::vector<std::string> conn_names;
    int next_conn = 0;
    std::shared_ptr<Ws> host;  // the open control connection (loop thread only)
    std::map<std::string, std::shared_ptr<tcp::socket>> waiting;  // conn -> guest socket (loop thread only)
    std::map<std::string, std::shared_ptr<Ws>> waiting_joins;      // conn -> guest WebSocket (loop thread only)
    std::vector<std::string> join_targets;
    bool refuse_joins = false;
    std::vector<std::pair<std::string, std::uint16_t>> closes;  // side, code of each close frame read

    // Sync rooms, named by the room id of their key (loop thread only, but the counts).
    struct SyncRoom {
        std::string key;
        std::shared_ptr<Ws> host;
        std::map<std::string, std::shared_ptr<Ws>> waiting;  // conn -> joiner WebSocket
    };
    std::map<std::string, SyncRoom> sync_rooms;
    // Sync hosts' streams with a write under way (loop thread only): a stream takes one write at
    // a time, and a test's message may start while the opening is still going out.
    std::set<const Ws*> sync_writing;

    // Writes `msg` as text on a sync host's stream once the write before it has gone; with
    // `close_after` the stream is closed before the next write may start.
    net::awaitable<void> sync_host_write(std::shared_ptr<Ws> ws, std::string msg, bool close_after = false) {
        net::steady_timer pause(ioc);
        // Waits on a timer so that the loop goes on serving the write it is waiting for.
        while (sync_writing.contains(ws.get())) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(tup);
        }
        // Nothing suspends between the last check and this insert, so on the single loop thread
        // two waiting writes cannot both claim the stream.
        sync_writing.insert(ws.get());
        ws->text(true);
        co_await ws->async_write(net::buffer(msg), tup);
        if (close_after) co_await ws->async_close(websocket::close_code::normal, tup);
        // The set holds bare addresses; `ws` in this frame keeps the stream alive, so its address
        // cannot pass to another one before the erase. The close above is still inside the claim,
        // which keeps later writes behind it.
        sync_writing.erase(ws.get());
    }
    std::deque<std::pair<unsigned, std::string>> sync_refusals;  // the next sync host or join answers
    std::vector<std::string> sync_log;                           // "host <room>", "join <room>", "no_room <room>"

    // A read that ended on the peer's close frame is noted with the frame's code.
    void note_close(const std::string& side, const Ws& ws, const beast::error_code& ec) {
        // Only a close frame counts. A connection that was just dropped ends with another error
        // and leaves no entry.
        if (ec != websocket::error::closed) return;
        {
            std::lock_guard lock(mu);
            closes.emplace_back(side, ws.reason().code);
        }
        cv.notify_all();
    }

    net::awaitable<void> bridge(std::shared_ptr<Ws> ws, std::shared_ptr<tcp::socket> sock) {
        // Plain pointers into the relay: a frame still queued when the relay stops must not keep
        // it, and so its own loop, alive.
        Impl* self = this;
        ws->binary(true);
        // Each chunk read from the guest, at most 16384 bytes, goes out as one message in one
        // frame.
        ws->auto_fragment(false);
        // The coroutine uses the captures inside this lambda object, which therefore has to stay
        // in the frame until the co_await at the end is done.
        auto up = [ws, sock]() -> net::awaitable<void> {
            std::vector<char> buf(16384);
            for (;;) {
                auto [ec, n] = co_await sock->async_read_some(net::buffer(buf), tup);
                if (ec || n == 0) break;
                auto [wec, wn] = co_await ws->async_write(net::buffer(buf.data(), n), tup);
                if (wec) break;
            }
            beast::error_code ignored;
            // Whichever direction ends first closes both sockets. That fails the other direction's
            // pending read, and without it the bridge would wait for ever on a side with nothing
            // to say.
            beast::get_lowest_layer(*ws).socket().close(ignored);
            sock->close(ignored);
        };
        auto down = [self, ws, sock]() -> net::awaitable<void> {
            beast::flat_buffer b;
            for (;;) {
                b.clear();
                auto [ec, n] = co_await ws->async_read(b, tup);
                if (ec) {
                    self->note_close("host", *ws, ec);
                    break;
                }
                auto [wec, wn] = co_await net::async_write(*sock, b.data(), tup);
                if (wec) break;
            }
            beast::error_code ignored;
            sock->close(ignored);
            beast::get_lowest_layer(*ws).socket().close(ignored);
        };
        // Finishes when both directions have ended, and only then lets go of the two connections.
        co_await (up() && down());
    }

    // Host accept WebSocket <-> guest join WebSocket, message by message, each sent on as one
    // frame from the buffer it was read into.
    net::awaitable<void> bridge_ws(std::shared_ptr<Ws> a, std::shared_ptr<Ws> b) {
        for (auto* ws : {a.get(), b.get()}) {
            ws->binary(true);
            ws->auto_fragment(false);
        }
        // `side` names the peer that is read from, so a close frame is noted for the one that sent
        // it. Its code is not passed on: the other peer just sees its connection end.
        auto pump = [self = this](std::shared_ptr<Ws> from, std::shared_ptr<Ws> to, std::string side) -> net::awaitable<void> {
            beast::flat_buffer buf;
            for (;;) {
                buf.clear();
                auto [ec, n] = co_await from->async_read(buf, tup);
                if (ec) {
                    self->note_close(side, *from, ec);
                    break;
                }
                // The buffer is cleared only on the next pass, after this write has finished with
                // it.
                auto [wec, wn] = co_await to->async_write(buf.data(), tup);
                if (wec) break;
            }
            beast::error_code ignored;
            beast::get_lowest_layer(*from).socket().close(ignored);
            beast::get_lowest_layer(*to).socket().close(ignored);
        };
        co_await (pump(a, b, "host") && pump(b, a, "guest"));
    }

    // Announces a waiting guest connection to the open host.
    net::awaitable<void> announce_conn(const std::string& name) {
        // Without a host the connection stays in its map unannounced, and a host that opens later
        // is not told of it on its own.
        if (!host) co_return;
        host->text(true);
        auto msg = std::make_shared<std::string>(nlohmann::json{{"conn", {{"conn", name}}}}.dump());
        co_await host->async_write(net::buffer(*msg), tup);
    }

    std::string next_conn_name() {
        std::lock_guard lock(mu);
        // One counter serves TCP guests, joiners and sync joiners, so a name is unique across all
        // three. The first is "conn-1000".
        std::string name = "conn-" + std::to_string(1000 + next_conn++);
        conn_names.push_back(name);
        return name;
    }

    net::awaitable<void> serve_ws(tcp::socket sock) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(sock, buffer, req, tup);
        if (rec) co_return;
        const std::string target(req.target());
        const std::string key(req["x-qel-room-key"]);
        const std::string auth(req["authorization"]);
        // Borrows the socket, so it can be used only until the socket is moved into a WebSocket
        // stream.
        auto refuse = [&sock](unsigned status, const std::string& word) { return refuse_on(sock, status, word); };
        if (target.rfind("/v1/sync/", 0) == 0) co_return co_await serve_sync(sock, req);
        if (target == "/v1/host?kind=sync") co_return co_await serve_sync_host(std::move(sock), req);
        // Stands before the room's own accept and join routes, which match only targets that name
        // `opt.room`.
        if (sync_room_route(target)) co_return co_await serve_sync_room(std::move(sock), req);
        if (target == "/v1/host") {
            std::optional<std::pair<unsigned, std::string>> refusal;
            bool quiet = false;
            bool need_token = false;
            {
                std::lock_guard lock(mu);
                if (!refusals.empty()) {
                    refusal = refusals.front();
                    refusals.pop_front();
                }
                // Used up by this attempt even when it is refused below.
                quiet = std::exchange(silent, false);
                need_token = !opened_once;
            }
            // A scripted refusal goes out before the credentials are looked at. After it, a wrong
            // key gives 403, and a missing token on the first opening gives 401.
            if (refusal) co_return co_await refuse(refusal->first, refusal->second);
            if (key != opt.room_key) co_return co_await refuse(403, "auth");
            if (need_token && auth != "Bearer " + opt.token) co_return co_await refuse(401, "auth");
            auto ws = std::make_shared<Ws>(std::move(sock));
            auto [aec] = co_await ws->async_accept(req, tup);
            if (aec) co_return;
            {
                std::lock_guard lock(mu);
                opened_once = true;
                ++opens;
                host_closed = false;
                // Notes whether the token came along, also on later openings that do not need it.
                bearers.push_back(auth == "Bearer " + opt.token);
            }
            cv.notify_all();
            if (!quiet) {
                ws->text(true);
                const std::string open = nlohmann::json{{"open", {{"room", opt.room}, {"expires", opt.expires}}}}.dump();
                co_await ws->async_write(net::buffer(open), tup);
            }
            // Published once the opening is written: a write the test starts after that never
            // runs beside it on the one stream.
            host = ws;
            // What the host sends is thrown away. The read is there to notice the end of the
            // connection and to let the WebSocket layer handle control frames.
            for (;;) {
                beast::flat_buffer b;
                auto [ec, n] = co_await ws->async_read(b, tup);
                if (ec) break;
            }
            // A newer opening may have taken this place meanwhile, and it must not be cleared by
            // the older one ending.
            if (host == ws) host.reset();
            {
                std::lock_guard lock(mu);
                host_closed = true;
            }
            cv.notify_all();
            co_return;
        }
        const std::string prefix = "/v1/accept/" + opt.room + "/";
        if (target.rfind(prefix, 0) == 0) {
            {
                std::lock_guard lock(mu);
                // Counted before the name and key are checked, so accept_attempts() includes
                // refused tries, while accepts() counts only those whose handshake succeeded.
                ++attempts;
            }
            cv.notify_all();
            const std::string conn = target.substr(prefix.size());
            // The name may belong to a TCP guest or to a joined WebSocket, and the map it is found
            // in decides which bridge is used.
            auto it = waiting.find(conn);
            auto joined = waiting_joins.find(conn);
            if (key != opt.room_key || (it == waiting.end() && joined == waiting_joins.end())) co_return co_await refuse(404, "gone");
            auto ws = std::make_shared<Ws>(std::move(sock));
            if (joined != waiting_joins.end()) {
                auto guest = joined->second;
                // Removed before the first suspension: a second accept of the same name then gets
                // "gone", and the iterator is not used after other coroutines may have changed the
                // map.
                waiting_joins.erase(joined);
                auto [aec] = co_await ws->async_accept(req, tup);
                if (aec) co_return;
                {
                    std::lock_guard lock(mu);
                    ++accept_count;
                }
                cv.notify_all();
                co_await bridge_ws(ws, guest);
                co_return;
            }
            auto guest = it->second;
            // Claimed before the handshake for the same reason as a joined WebSocket above.
            waiting.erase(it);
            auto [aec] = co_await ws->async_accept(req, tup);
            if (aec) co_return;
            {
                std::lock_guard lock(mu);
                ++accept_count;
            }
            cv.notify_all();
            co_await bridge(ws, guest);
            co_return;
        }
        const std::string join_prefix = "/v1/join/" + opt.room + "?c=";
        if (target.rfind(join_prefix, 0) == 0) {
            bool refused = false;
            {
                std::lock_guard lock(mu);
                // The code after "?c=" is not checked, only recorded as part of the target for the
                // test to read.
                join_targets.push_back(target);
                refused = refuse_joins;
            }
            cv.notify_all();
            if (refused || !host) co_return co_await refuse(503, "no_host");
            auto ws = std::make_shared<Ws>(std::move(sock));
            auto [aec] = co_await ws->async_accept(req, tup);
            if (aec) co_return;
            const std::string name = next_conn_name();
            // Stored before the announcement, so a host that accepts at once finds it. The map
            // keeps the stream open after this coroutine returns.
            waiting_joins[name] = ws;
            co_await announce_conn(name);
            co_return;
        }
        if (target == "/v1/invite" || target.rfind("/v1/invite/", 0) == 0) co_return co_await serve_invite(sock, req);
        co_await refuse(404, "");
    }

    static std::string room_id_of(const std::string& key) {
        // The room id is the first 32 hex digits of the key's SHA-256, so the same key leads to
        // the same room each time.
        return core::bytes_sha256_hex({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}).substr(0, 32);
    }

    // Each connection carries one request and ends after its answer, so every answer says so:
    // a client that kept the connection for its next request could find it closed mid-send.
    static net::awaitable<void> refuse_on(tcp::socket& sock, unsigned status, const std::string& word) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        // An empty word gives an answer without a body.
        if (!word.empty()) {
            res.set(http::field::content_type, "application/json");
            res.body() = nlohmann::json{{"error", word}}.dump();
        }
        res.keep_alive(false);
        // Sets the content length from the body, so it has to follow the body's assignment.
        res.prepare_payload();
        co_await http::async_write(sock, res, tup);
    }

    std::optional<std::pair<unsigned, std::string>> next_sync_refusal(std::string entry) {
        std::optional<std::pair<unsigned, std::string>> r;
        {
            std::lock_guard lock(mu);
            // The attempt is logged whether or not a refusal is waiting, so a test can count tries
            // that were turned away.
            sync_log.push_back(std::move(entry));
            if (!sync_refusals.empty()) {
                r = sync_refusals.front();
                sync_refusals.pop_front();
            }
        }
        cv.notify_all();
        return r;
    }

    void logged(std::string entry) {
        {
            std::lock_guard lock(mu);
            sync_log.push_back(std::move(entry));
        }
        cv.notify_all();
    }

    // A join or accept route naming a sync room rather than the multiplayer room.
    bool sync_room_route(const std::string& target) const {
        for (const char* prefix : {"/v1/join/", "/v1/accept/"}) {
            if (target.rfind(prefix, 0) != 0) continue;
            const std::string rest = target.substr(std::string_view(prefix).size());
            // With room "abc", "/v1/join/abc?c=1" belongs to the multiplayer room and
            // "/v1/join/9f?c=1" to a sync room.
            return rest.rfind(opt.room, 0) != 0;
        }
        return false;
    }

    // A sync room's host: the bearer token, a room named by its key; an earlier host of the
    // same room is told "replaced" and closed.
    net::awaitable<void> serve_sync_host(tcp::socket sock, http::request<http::string_body> req) {
        const std::string key(req["x-qel-room-key"]);
        const std::string auth(req["authorization"]);
        const std::string room = room_id_of(key);
        if (auto r = next_sync_refusal("host " + room)) co_return co_await refuse_on(sock, r->first, r->second);
        if (key.empty()) co_return co_await refuse_on(sock, 403, "auth");
        // The token on a room's first opening; its key alone opens it again.
        const bool bearer = sync.bearer_ok(auth);
        // Looking up an unknown room creates it with an empty key. Empty keys were refused above,
        // so such a room cannot match and its first opening needs the token.
        if (!bearer && sync_rooms[room].key != key) co_return co_await refuse_on(sock, 401, "auth");
        auto ws = std::make_shared<Ws>(std::move(sock));
        auto [aec] = co_await ws->async_accept(req, tup);
        if (aec) co_return;
        // The new host takes its place before the old one is told. When the old connection's read
        // loop then ends, it finds another host in the room and leaves it alone.
        if (auto old = std::exchange(sync_rooms[room].host, ws)) co_await close_with(old, "replaced");
        sync_rooms[room].key = key;
        // Joiners announced to the earlier host are dropped, and their names can no longer be
        // accepted.
        sync_rooms[room].waiting.clear();
        std::string open = nlohmann::json{{"open", {{"room", room}, {"expires", opt.expires}}}}.dump();
        auto write = sync_host_write(ws, std::move(open));
        co_await std::move(write);
        // Logged after the opening message was written, so a test that waits for this entry knows
        // the write is over.
        logged("opened " + room);
        if (!bearer) logged("opened without a token " + room);
        for (;;) {
            beast::flat_buffer b;
            auto [ec, n] = co_await ws->async_read(b, tup);
            if (ec) break;
        }
        auto it = sync_rooms.find(room);
        // The room and its key stay after the host has gone, which is what lets the key alone open
        // it again.
        if (it != sync_rooms.end() && it->second.host == ws) it->second.host.reset();
        logged("closed " + room);
    }

    net::awaitable<void> close_with(std::shared_ptr<Ws> ws, std::string reason) {
        std::string msg = nlohmann::json{{"closing", {{"reason", reason}}}}.dump();
        // Goes through the same queue as other writes to this host, so the message follows any
        // write under way and the close follows the message.
        auto write = sync_host_write(std::move(ws), std::move(msg), true);
        co_await std::move(write);
    }

    // Joins (bearer token; "no_room" while nobody hosts) and the host's accepts (the room key).
    net::awaitable<void> serve_sync_room(tcp::socket sock, http::request<http::string_body> req) {
        const std::string target(req.target());
        if (target.rfind("/v1/join/", 0) == 0) {
            // "/v1/join/" has 9 characters. In "/v1/join/ab?c=1" the question mark is at 11, which
            // leaves 2 characters, "ab"; without one the count is huge and substr takes the rest.
            const std::string room = target.substr(9, target.find('?') - 9);
            if (auto r = next_sync_refusal("join " + room)) co_return co_await refuse_on(sock, r->first, r->second);
            if (!sync.bearer_ok(std::string(req["authorization"]))) co_return co_await refuse_on(sock, 401, "auth");
            auto it = sync_rooms.find(room);
            if (it == sync_rooms.end() || !it->second.host) co_return co_await refuse_on(sock, 404, "no_room");
            auto ws = std::make_shared<Ws>(std::move(sock));
            auto [aec] = co_await ws->async_accept(req, tup);
            if (aec) co_return;
            const std::string name = next_conn_name();
            // The iterator is still valid after the handshake because rooms are never erased from
            // the map.
            it->second.waiting[name] = ws;
            std::string msg = nlohmann::json{{"conn", {{"conn", name}}}}.dump();
            auto write = sync_host_write(it->second.host, std::move(msg));
            co_await std::move(write);
            co_return;
        }
        // Past the 11 characters of "/v1/accept/" comes the room, a slash and the connection's
        // name. Without the slash the name is empty, which no joiner has, and the answer is
        // "gone".
        const std::string rest = target.substr(11);
        const std::string room = rest.substr(0, rest.find('/'));
        const std::string conn = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
        auto it = sync_rooms.find(room);
        // An unknown room, a wrong key and an unknown name get the same answer.
        if (it == sync_rooms.end() || it->second.key != std::string(req["x-qel-room-key"]) || !it->second.waiting.contains(conn))
            co_return co_await refuse_on(sock, 404, "gone");
        auto guest = it->second.waiting[conn];
        // Taken out before the handshake suspends, so one joiner is bridged to one accept at most.
        it->second.waiting.erase(conn);
        auto ws = std::make_shared<Ws>(std::move(sock));
        auto [aec] = co_await ws->async_accept(req, tup);
        if (aec) co_return;
        logged("accepted " + room);
        co_await bridge_ws(ws, guest);
    }

    // Invite codes: POST parks a payload under a new code, GET gives it once (then "used"),
    // DELETE drops it. A scripted answer replaces the next one.
    net::awaitable<void> serve_invite(tcp::socket& sock, const http::request<http::string_body>& req) {
        const std::string target(req.target());
        const std::string method(req.method_string());
        const std::string auth(req["authorization"]);
        unsigned status = 200;
        std::string body;
        {
            // Held for the whole decision, with no suspension inside; the answer is written after
            // the lock is gone.
            std::lock_guard lock(mu);
            invite_requests.push_back({method, target, auth, req.body()});
            // The request is recorded before this, so scripted answers show up in
            // invite_requests() too. They leave the stored codes as they are.
            if (!invite_script.empty()) {
                std::tie(status, body) = invite_script.front();
                invite_script.pop_front();
            } else if (method == "POST" && target == "/v1/invite") {
                // Does not throw: a malformed body becomes a non-object and is answered with 400.
                auto j = nlohmann::json::parse(req.body(), nullptr, false);
                if (auth != "Bearer " + opt.token) {
                    status = 401, body = R"({"error":"auth"})";
                } else if (!j.is_object() || !j.contains("payload") || !j["payload"].is_string()) {
                    status = 400, body = R"({"error":"bad_request"})";
                } else {
                    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz";
                    // The last character follows from the number of stored codes, so the outcome
                    // is predictable: with none stored the code ends in "2", with one in "3".
                    const std::string code = "Qv7Kd2Mx" + std::string(1, alphabet[codes.size() % alphabet.size()]);
                    codes[code] = {j["payload"].get<std::string>(), false};
                    body = nlohmann::json{{"code", code}}.dump();
                }
            } else if (target.size() > 11) {
                // What follows the 11 characters of "/v1/invite/".
                const std::string code = target.substr(11);
                auto it = codes.find(code);
                // Fetching needs no token, unlike creating and deleting.
                if (method == "GET") {
                    if (it == codes.end()) status = 404, body = R"({"error":"no_code"})";
                    else if (it->second.second) status = 410, body = R"({"error":"used"})";
                    else {
                        // Marked instead of erased, so a second fetch is told "used" with 410.
                        // After a DELETE the entry is gone and the answer is "no_code" with 404.
                        it->second.second = true;
                        body = nlohmann::json{{"payload", it->second.first}}.dump();
                    }
                } else if (method == "DELETE") {
                    if (auth != "Bearer " + opt.token) status = 401, body = R"({"error":"auth"})";
                    else if (it == codes.end()) status = 404, body = R"({"error":"no_code"})";
                    else codes.erase(it), status = 204;
                } else {
                    status = 405;
                }
            } else {
                status = 405;
            }
        }
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        if (!body.empty()) res.set(http::field::content_type, "application/json");
        res.body() = body;
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(sock, res, tup);
    }

    net::awaitable<void> serve_sync(tcp::socket& sock, const http::request<http::string_body>& req) {
        // Turns the parsed request into the plain form RelaySync takes and its answer back into
        // HTTP.
        RelaySync::Request request{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
        for (const auto& field : req) {
            std::string name(field.name_string());
            // HTTP header names ignore case, so they are handed on in one spelling. The cast is
            // needed because tolower() is undefined for negative char values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        // Runs to its end on the loop thread, so no other connection is served until it returns.
        const auto answer = sync.handle(request);
        http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
        if (!answer.body.empty()) res.set(http::field::content_type, "application/json");
        if (answer.retry_after) res.set(http::field::retry_after, *answer.retry_after);
        res.body() = answer.body;
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(sock, res, tup);
    }

    net::awaitable<void> accept_ws() {
        for (;;) {
            auto [ec, sock] = co_await ws_acceptor.async_accept(tup);
            // An accept error ends the loop for good.
            if (ec) co_return;
            // Small frames go out at once instead of being gathered. A failure to set this is
            // ignored.
            sock.set_option(tcp::no_delay(true), ec);
            // The coroutine owns the socket through its by-value parameter, so this loop can go on
            // to the next connection.
            net::co_spawn(ioc, serve_ws(std::move(sock)), net::detached);
        }
    }

    net::awaitable<void> accept_guests() {
        for (;;) {
            auto [ec, sock] = co_await guest_acceptor.async_accept(tup);
            if (ec) co_return;
            const std::string name = next_conn_name();
            // Stored before the host hears of it, since its accept may come right after the
            // announcement.
            waiting[name] = std::make_shared<tcp::socket>(std::move(sock));
            co_await announce_conn(name);
        }
    }
};

FakeRelay::FakeRelay(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->opt = std::move(options);
    impl_->sync.set_token(impl_->opt.token);
    // Both acceptors listen on ports the system picks before the constructor returns, so base()
    // and guest_port() are valid and clients can connect at once.
    for (auto* a : {&impl_->ws_acceptor, &impl_->guest_acceptor}) {
        a->open(tcp::v4());
        a->set_option(net::socket_base::reuse_address(true));
        a->bind({net::ip::make_address("127.0.0.1"), 0});
        a->listen();
    }
    // Queued before the thread exists, so neither accept loop runs until the setup is complete.
    net::co_spawn(impl_->ioc, impl_->accept_ws(), net::detached);
    net::co_spawn(impl_->ioc, impl_->accept_guests(), net::detached);
    // The thread holds its own share of the state while the loop runs.
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeRelay::~FakeRelay() {
    // Makes run() return without waiting for open connections. The join must follow, because
    // coroutines left suspended are destroyed together with the loop.
    impl_->ioc.stop();
    impl_->thread.join();
}

std::string FakeRelay::base() const { return "ws://127.0.0.1:" + std::to_string(impl_->ws_acceptor.local_endpoint().port()); }
std::uint16_t FakeRelay::guest_port() const { return impl_->guest_acceptor.local_endpoint().port(); }

void FakeRelay::script_invite(unsigned status, std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->invite_script.emplace_back(status, std::move(body));
}

RelaySync& FakeRelay::sync() { return impl_->sync; }

void FakeRelay::sync_refuse_next(unsigned status, std::string word, int count) {
    std::lock_guard lock(impl_->mu);
    // With a count of 3 the next three sync host or join requests are refused, one entry each.
    for (int i = 0; i < count; ++i) impl_->sync_refusals.emplace_back(status, word);
}

void FakeRelay::sync_closing(const std::string& reason) {
    // State goes in as parameters and not as captures: the lambda object is a temporary that is
    // gone when this statement ends, while its coroutine runs on. The plain pointer keeps a queued
    // frame from keeping the relay alive.
    net::co_spawn(
        impl_->ioc,
        [](Impl* impl, std::string reason) -> net::awaitable<void> {
            // Collected first because closing suspends, and another coroutine may change the rooms
            // in the middle of an iteration.
            std::vector<std::shared_ptr<Ws>> hosts;
            for (auto& [id, room] : impl->sync_rooms)
                if (room.host) hosts.push_back(room.host);
            for (auto& ws : hosts) co_await impl->close_with(ws, reason);
        }(impl_.get(), reason),
        net::detached);
}

void FakeRelay::sync_drop_hosts() {
    // Posted because rooms and their sockets belong to the loop thread.
    net::post(impl_->ioc, [impl = impl_.get()] {
        for (auto& [id, room] : impl->sync_rooms)
            if (room.host) {
                beast::error_code ignored;
                // Closes the TCP connection without a close frame, so a host sees a lost link and
                // not an orderly end.
                beast::get_lowest_layer(*room.host).socket().close(ignored);
            }
    });
}

std::vector<std::string> FakeRelay::sync_log() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sync_log;
}

bool FakeRelay::wait_sync_log(const std::string& entry, int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Counts equal entries in the whole log, including those from before the call, so `n` is a
    // total and not a number of new ones.
    return impl_->cv.wait_for(lock, timeout, [&] { return std::count(impl_->sync_log.begin(), impl_->sync_log.end(), entry) >= n; });
}

std::vector<FakeRelay::InviteRequest> FakeRelay::invite_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->invite_requests;
}

void FakeRelay::refuse_next(unsigned status, std::string word, int count) {
    std::lock_guard lock(impl_->mu);
    // Each entry answers one opening of the control connection; the room's sync hosts have a queue
    // of their own.
    for (int i = 0; i < count; ++i) impl_->refusals.emplace_back(status, word);
}

void FakeRelay::silent_next() {
    std::lock_guard lock(impl_->mu);
    // The next opening is accepted but gets no "open" message.
    impl_->silent = true;
}

namespace {

// The open control connection, waiting (up to 5 s) for the host to open one: the host sees
// its room open as soon as the opening arrives, a moment before the relay's side has
// published the connection.
net::awaitable<std::shared_ptr<Ws>> ready_host(FakeRelay::Impl* impl) {
    net::steady_timer pause(impl->ioc);
    // At most 500 rounds of 10 ms. The result is null when no host came in that time, so callers
    // must check it.
    for (int i = 0; i < 500 && !impl->host; ++i) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(tup);
    }
    co_return impl->host;
}

}  // namespace

void FakeRelay::send_closing(const std::string& reason) {
    net::co_spawn(
        impl_->ioc,
        [](Impl* impl, std::string reason) -> net::awaitable<void> {
            // The wait suspends only this coroutine, so the test's call returns at once and the
            // loop can still accept the host.
            auto ws = co_await ready_host(impl);
            if (!ws) co_return;
            const std::string msg = nlohmann::json{{"closing", {{"reason", reason}}}}.dump();
            ws->text(true);
            // A clean WebSocket close after the message, so the host reads the message first.
            co_await ws->async_write(net::buffer(msg), tup);
            co_await ws->async_close(websocket::close_code::normal, tup);
        }(impl_.get(), reason),
        net::detached);
}

// Sends the names as they are given, whether or not a guest waits under them; an accept of an
// unknown name is answered "gone".
void FakeRelay::announce(std::vector<std::string> conns) {
    net::co_spawn(
        impl_->ioc,
        [](Impl* impl, std::vector<std::string> names) -> net::awaitable<void> {
            auto ws = co_await ready_host(impl);
            if (!ws) co_return;
            ws->text(true);
            // Sent one after another in the order given, each write awaited before the next
            // starts.
            for (const auto& name : names) {
                const std::string msg = nlohmann::json{{"conn", {{"conn", name}}}}.dump();
                co_await ws->async_write(net::buffer(msg), tup);
            }
        }(impl_.get(), std::move(conns)),
        net::detached);
}

std::vector<std::string> FakeRelay::join_targets() const {
    std::lock_guard lock(impl_->mu);
    return impl_->join_targets;
}

void FakeRelay::refuse_joins(bool refuse) {
    std::lock_guard lock(impl_->mu);
    // Holds until it is switched off again, unlike the counted refusals of refuse_next().
    impl_->refuse_joins = refuse;
}

int FakeRelay::accept_attempts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->attempts;
}

void FakeRelay::drop_host() {
    net::co_spawn(
        impl_->ioc,
        [](Impl* impl) -> net::awaitable<void> {
            auto ws = co_await ready_host(impl);
            if (!ws) co_return;
            beast::error_code ignored;
            // No close frame is sent. The control connection's read loop then fails, which clears
            // the published host and wakes wait_host_closed().
            beast::get_lowest_layer(*ws).socket().close(ignored);
        }(impl_.get()),
        net::detached);
}

int FakeRelay::host_opens() const {
    std::lock_guard lock(impl_->mu);
    return impl_->opens;
}

bool FakeRelay::wait_host_opens(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Openings are counted from the relay's start, so this returns at once when enough have
    // already happened.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->opens >= n; });
}

std::vector<bool> FakeRelay::bearer_seen() const {
    std::lock_guard lock(impl_->mu);
    return impl_->bearers;
}

std::vector<std::string> FakeRelay::conns() const {
    std::lock_guard lock(impl_->mu);
    // Holds the names the relay generated, those of sync joiners included, but not names a test
    // passed to announce().
    return impl_->conn_names;
}

int FakeRelay::accepts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accept_count;
}

std::optional<std::uint16_t> FakeRelay::wait_close_from(const std::string& side, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    std::optional<std::uint16_t> code;
    // The condition also stores what it found. Entries are not consumed, so the first close noted
    // for a side is the one each later call returns too.
    impl_->cv.wait_for(lock, timeout, [&] {
        for (const auto& [s, c] : impl_->closes)
            if (s == side) {
                code = c;
                break;
            }
        return code.has_value();
    });
    // Still empty when the time ran out without a close frame from that side.
    return code;
}

bool FakeRelay::wait_host_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // True at once if a control connection has already ended and none was accepted since.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->host_closed; });
}

}  // namespace ovik::fakes
