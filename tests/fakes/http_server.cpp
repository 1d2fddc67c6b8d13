/*
 * Runs a blocking HTTP server with one accepting thread and one thread per connection.
 * accept_loop() hands each socket to serve(), which reads a request, records it, looks up a
 * handler and lets it answer through an HttpReply, then repeats while the connection can be kept.
 * State::m guards the routes, the recorded requests, the connection list and the stopping flag,
 * and is released while handlers run and while sockets block. stop() sets the flag, wakes the
 * blocked threads and joins them, after which the state can be destroyed.
 */
#include "fakes/http_server.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.hpp"

namespace ovik::fakes {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::ascii_iequal(k, name)) return v;
    return std::nullopt;
}

struct Connection {
    explicit Connection(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::thread thread;
    bool done = false;  // the socket is closed; guarded by State::m
};

struct HttpServer::State {
    // Serves as the sockets' execution context; it is never run, since the calls here are
    // synchronous.
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;

    mutable std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<ReceivedRequest> requests;
    // A list, because each serve() thread keeps a reference to its element while others are added
    // and erased.
    std::list<Connection> connections;
    std::thread acceptor_thread;

    void accept_loop();
    void serve(Connection& c);
    Handler find(const std::string& method, const std::string& path) const;
};

// Lives on serve()'s stack for one request. The phase goes from None to Done through respond(), or
// by way of Streaming through start(); calls that do not fit the phase are ignored, so a second
// response cannot corrupt the stream.
struct HttpReply::Impl {
    HttpServer::State& server;
    tcp::socket& sock;
    unsigned version;
    bool keep_alive;
    enum class Phase { None, Streaming, Done } phase = Phase::None;
    bool chunked = false;
    std::size_t remaining = 0;  // of a declared Content-Length
    bool broken = false;  // the connection cannot carry another response

    void fail() {
        broken = true;
        phase = Phase::Done;
    }
};

void HttpReply::respond(unsigned status, std::string body, const Headers& headers) {
    if (impl_.phase != Impl::Phase::None) return;
    http::response<http::string_body> res{static_cast<http::status>(status), impl_.version};
    for (const auto& [k, v] : headers) res.set(k, v);
    res.body() = std::move(body);
    res.keep_alive(impl_.keep_alive);
    // Must follow the body assignment, since it derives Content-Length from the body.
    res.prepare_payload();
    beast::error_code ec;
    http::write(impl_.sock, res, ec);
    impl_.phase = Impl::Phase::Done;
    if (ec) impl_.broken = true;
}

void HttpReply::start(unsigned status, const Headers& headers, std::optional<std::size_t> content_length) {
    if (impl_.phase != Impl::Phase::None) return;
    http::response<http::empty_body> res{static_cast<http::status>(status), impl_.version};
    for (const auto& [k, v] : headers) res.set(k, v);
    res.keep_alive(impl_.keep_alive);
    if (content_length) {
        res.content_length(*content_length);
        impl_.remaining = *content_length;
    } else {
        res.chunked(true);
        impl_.chunked = true;
    }
    // Sends the head alone; the body follows piece by piece from write().
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(impl_.sock, sr, ec);
    if (ec) return impl_.fail();
    impl_.phase = Impl::Phase::Streaming;
}

bool HttpReply::write(std::string_view data) {
    if (impl_.phase != Impl::Phase::Streaming) return false;
    {
        // The lock is dropped before the socket write. A client that stops reading can block that
        // write, and stop() needs m to shut the socket down and free it.
        std::lock_guard lock(impl_.server.m);
        if (impl_.server.stopping) return false;
    }
    if (data.empty()) return true;  // an empty chunk would end a chunked body
    beast::error_code ec;
    // With 10 bytes declared, writing 6 leaves 4, so a second piece of 6 is cut to 4. Later pieces
    // send nothing yet still return true.
    if (impl_.chunked) {
        net::write(impl_.sock, http::make_chunk(net::buffer(data.data(), data.size())), ec);
    } else {
        // Never more than was declared: the surplus would be read as the next response.
        if (data.size() > impl_.remaining) data = data.substr(0, impl_.remaining);
        net::write(impl_.sock, net::buffer(data.data(), data.size()), ec);
        impl_.remaining -= data.size();
    }
    if (ec) {
        impl_.fail();
        return false;
    }
    return true;
}

void HttpReply::finish() {
    if (impl_.phase != Impl::Phase::Streaming) return;
    beast::error_code ec;
    if (impl_.chunked) net::write(impl_.sock, http::make_chunk_last(), ec);
    impl_.phase = Impl::Phase::Done;
    // A body shorter than declared can only end with the connection.
    if (ec || (!impl_.chunked && impl_.remaining > 0)) impl_.broken = true;
}

// Works in any phase. Marking the reply Done keeps serve() from adding a response or a final
// chunk, and broken makes it close the socket.
void HttpReply::abort() {
    beast::error_code ec;
    impl_.sock.shutdown(tcp::socket::shutdown_both, ec);
    impl_.fail();
}

void HttpReply::raw(std::string_view bytes) {
    if (impl_.phase != Impl::Phase::None) return;
    beast::error_code ec;
    net::write(impl_.sock, net::buffer(bytes.data(), bytes.size()), ec);
    // Called even when the write succeeded: after arbitrary bytes there is no telling where the
    // client thinks the response ends.
    impl_.fail();
}

bool HttpReply::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(impl_.server.m);
    // Waiting releases m, so other connections carry on. The predicate ignores spurious wakeups
    // and returns at once if the server is already stopping.
    impl_.server.cv.wait_for(lock, d, [&] { return impl_.server.stopping; });
    return !impl_.server.stopping;
}

// Tries the exact method and path, then "*" with the exact path, then prefixes. The handler is
// returned as a copy, so it runs without m and survives being replaced by route().
Handler HttpServer::State::find(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", path}); it != routes.end()) return it->second;
    // A route whose path ends in '*' takes every path it begins (the longest such route wins).
    const Handler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [key, handler] : routes) {
        const std::string& p = key.second;
        if (p.empty() || p.back() != '*' || (key.first != method && key.first != "*")) continue;
        const std::string prefix = p.substr(0, p.size() - 1);
        if (path.starts_with(prefix) && (best == nullptr || prefix.size() >= best_len)) {
            best = &handler;
            best_len = prefix.size();
        }
    }
    return best ? *best : Handler{};
}

// The fake's threads carry a name of their own, so a test can count the program's threads
// apart from them.
void HttpServer::State::accept_loop() {
    pthread_setname_np(pthread_self(), kFakeThreadName);
    for (;;) {
        tcp::socket sock(io);
        beast::error_code ec;
        acceptor.accept(sock, ec);
        std::lock_guard lock(m);
        // Checked before ec, because the shutdown in stop() surfaces as an accept error that would
        // otherwise be retried. A socket accepted at that moment is closed by its destructor.
        if (stopping) return;
        if (ec) continue;
        // Reap connections that have ended, so a long test does not pile up threads.
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                // Joining under m cannot deadlock: serve() sets done as its last step under the
                // same lock, which it has released by now.
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // Streamed pieces leave at once rather than waiting to be coalesced.
        sock.set_option(tcp::no_delay(true), ec);
        Connection& c = connections.emplace_back(std::move(sock));
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void HttpServer::State::serve(Connection& c) {
    pthread_setname_np(pthread_self(), kFakeThreadName);
    // Outlives each request, since a read may pull in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Allows bodies up to 4 GiB, far above Beast's default for requests. The cast comes before
        // the shift, as shifting a 32-bit int by 32 is undefined.
        parser.body_limit(std::uint64_t(1) << 32);
        beast::error_code ec;
        http::read(c.sock, buffer, parser, ec);
        // Also the normal way out: the client closed, or stop() shut the socket down.
        if (ec) break;
        const auto& req = parser.get();

        ReceivedRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        const auto q = r.target.find('?');
        // "/a?b=1" gives path "/a" and query "b=1"; without a '?' q is npos and the whole target
        // is the path.
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        r.body = req.body();
        {
            std::lock_guard lock(m);
            // Stored before the handler runs, so a test can see a request whose answer is still
            // streaming.
            requests.push_back(r);
        }

        HttpReply::Impl impl{*this, c.sock, req.version(), req.keep_alive()};
        HttpReply reply(impl);
        if (Handler h = find(r.method, r.path)) {
            try {
                h(r, reply);
            } catch (const std::exception& e) {
                reply.respond(500, std::string("handler failed: ") + e.what());
            }
        } else {
            reply.respond(404, "no route for " + r.method + " " + r.path);
        }
        if (impl.phase == HttpReply::Impl::Phase::None) reply.respond(500, "handler sent no response");
        if (impl.phase == HttpReply::Impl::Phase::Streaming) reply.finish();
        if (impl.broken || !impl.keep_alive) break;
    }
    // Closing and setting done happen under one lock, so stop() never shuts down a descriptor
    // number that has been closed and perhaps reused.
    std::lock_guard lock(m);
    beast::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    c.sock.close(ec);
    c.done = true;
}

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(std::uint16_t port) : state_(std::make_unique<State>()) {
    State& s = *state_;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    // Read back after binding, because port 0 lets the system choose. The thread starts last, so a
    // failed bind throws before there is one to join.
    s.port = s.acceptor.local_endpoint().port();
    s.acceptor_thread = std::thread([&s] { s.accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->m);
    state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<ReceivedRequest> HttpServer::requests() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
}

// Must not be called from a handler, whose own thread would then be joined. The joins run without
// m, which serve() needs to finish, and the acceptor is joined first so that the list no longer
// changes.
void HttpServer::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.m);
        if (s.stopping) return;
        s.stopping = true;
        // shutdown(2) wakes the threads blocked in accept and read; each closes its own socket.
        ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
        for (auto& c : s.connections)
            if (!c.done) ::shutdown(c.sock.native_handle(), SHUT_RDWR);
    }
    s.cv.notify_all();
    s.acceptor_thread.join();
    // No connection is added once stopping is set.
    for (auto& c : s.connections) c.thread.join();
    beast::error_code ec;
    s.acceptor.close(ec);
}

}  // namespace ovik::fakes
