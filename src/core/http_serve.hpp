#pragma once
// One connection loop for every HTTP server of the program, in the shape of Beast's awaitable
// session: the first-byte peek (a plain request to a TLS port gets the server's redirect), the
// handshake, then each request read within its deadline, routed, answered whole, chunked or
// as a lasting stream, kept alive or closed; a refused body is drained before the close.
// Routes are data: a row names its method and path, its guard, its refusal of a body over the
// cap, whether it waits on others, and its handler.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_admission.hpp"
#include "core/http_conn.hpp"
#include "core/http_listener.hpp"
#include "core/http_message.hpp"
#include "core/runtime.hpp"

namespace ovik::core {

// A reply that lasts (an event stream), as its handler writes it. The handler runs on the
// connection's strand; the connection closes once it returns.
class HttpStreamOut {
public:
    virtual ~HttpStreamOut() = default;
    virtual const IoStrand& strand() const = 0;
    // A whole reply instead (a refusal).
    virtual Task<bool> reply(HttpReply reply) = 0;
    // The chunked head, its chunks, its last chunk. False when the peer went.
    virtual Task<bool> head(unsigned status, HttpHeaders headers) = 0;
    virtual Task<bool> chunk(std::string piece) = 0;
    virtual Task<bool> last() = 0;
    // Completes when the peer closes.
    virtual Task<void> gone() = 0;
};

using HttpGuard = std::function<std::optional<HttpReply>(const HttpRequest&)>;
using HttpHandler = std::function<Task<HttpReply>(HttpRequest)>;
using HttpStreamHandler = std::function<Task<void>(HttpRequest, std::shared_ptr<HttpStreamOut>)>;
// A connection that stops speaking HTTP (a WebSocket): the connection itself and the bytes
// read past the request. It runs on the connection's strand; closing the stream is its own.
using HttpUpgradeHandler = std::function<Task<void>(HttpRequest, std::shared_ptr<Conn>, std::string)>;

enum class PathMatch {
    Exact,
    Prefix,   // the path and anything under it ("/x/" matches "/x/" and "/x/y/z")
    Segment,  // one non-empty segment under the path ("/x/" matches "/x/y")
};

struct HttpRoute {
    std::string method;  // empty: every method
    std::string path;
    PathMatch match = PathMatch::Exact;
    // The row's own checks of the request's form (its query, its body's encoding or shape),
    // before its guard: a malformed request is told so whoever sends it. On a server that
    // reads bodies after the head they run once the body is read, after the guard.
    HttpGuard input;
    // Runs before the handler; its reply refuses the request.
    HttpGuard guard;
    // The refusal of a body over the server's cap; unset: the server's own.
    std::function<HttpReply(const HttpRequest&)> too_long;
    // The handler waits on others (the page, a vote): the peer going (or the server's stop
    // closing the connection) drops the request unanswered.
    bool waits = false;
    // The connection closes after this row's reply.
    bool close_after = false;
    // On a server that reads bodies after the head: whether this row reads one (after its
    // guard, with "100 Continue" when the client expects it). A body not read closes the
    // connection after the reply.
    bool reads_body = true;
    HttpHandler handler;
    // For GET, instead of the handler (which then answers HEAD, if any): a lasting reply.
    HttpStreamHandler stream;
    // A WebSocket upgrade of this path, once every guard has let it through, gets the
    // connection handed over; a request asking for none goes to the handler, or is not
    // found when there is none.
    HttpUpgradeHandler upgrade;
};

// The first row whose path matches, or nothing.
const HttpRoute* find_route(const std::vector<HttpRoute>& routes, std::string_view path);

struct HttpServeOptions {
    ListenerOptions listener;
    HttpReadLimits limits;
    // How much of a refused body is read before the close.
    std::size_t drain_most = 0;
    // With a peek time, the first byte is awaited that long: anything but a TLS record gets
    // `plain_reply` of the bytes that came and the connection closes.
    std::chrono::steady_clock::duration peek_timeout{};
    std::function<std::string(std::string_view)> plain_reply;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // The first request from the connection's start (the handshake included), when set; each
    // later one (and the first, when not) from the end of the one before.
    std::optional<std::chrono::steady_clock::duration> first_request_timeout;
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
    // Heads are read and judged (guards, routes, a row's guard) before any body byte; the
    // body must then arrive within `body_timeout`, else the row's body refusal goes out.
    bool body_after_head = false;
    std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
    // Once a request's first byte has come, its whole head must within this, however the
    // bytes trickle in; unset: only the request's own deadline.
    std::optional<std::chrono::steady_clock::duration> head_timeout;
    // Which connections are served when more want a place than there are (http_admission.hpp).
    HttpAdmissionRules admission;
    // A GET row answers HEAD too (the body left out), and its Allow says so.
    bool get_answers_head = false;
    // A reply to an HTTP/1.0 request says HTTP/1.0 (and keeps the connection only when asked
    // to); otherwise every reply says HTTP/1.1.
    bool reply_in_request_version = false;
    // A TLS client that chose "h2" by ALPN (the TLS context offers it) is served HTTP/2 with
    // the same rows (http2_conn.hpp); bodies are then read whole before the rows are judged.
    bool http2 = false;
    // Every request first, before it is routed.
    HttpGuard guard;
    // A path no row matches, a row's path with another method (given the Allow text), and a
    // body over the cap; plain-text 404, 405 and 413 when unset.
    std::function<HttpReply(const HttpRequest&)> not_found;
    std::function<HttpReply(const HttpRequest&, const std::string& allow)> wrong_method;
    std::function<HttpReply(const HttpRequest&)> too_long;
    // Every reply the loop writes, last (headers every reply carries).
    std::function<void(HttpReply&)> finish;
};

// Serves `routes` on `acceptor` (TLS when `tls` is set) until the handle shuts it down or
// the runtime stops accepting.
std::shared_ptr<ListenerHandle> serve_http(Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                           std::shared_ptr<boost::asio::ssl::context> tls, HttpServeOptions options,
                                           std::vector<HttpRoute> routes);

}  // namespace ovik::core
