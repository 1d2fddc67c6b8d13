/*
 * Runs an HTTPS host as coroutines on one loop thread: one accepts, and each connection gets
 * another that reads a request, records it, takes the next scripted reply for its path and writes
 * it. Tests call in from their own threads, so scripts and recorded requests sit behind a mutex
 * and the counters are atomic. Held replies wait on timers that belong to the loop thread, which
 * is why releasing them is posted there instead of done directly.
 */
#include "fakes/mp_host.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ovik::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Makes each awaited operation return its error code as a value instead of throwing, so a lost
// connection is an ordinary branch.
constexpr auto tup = net::as_tuple(net::use_awaitable);
using Tls = net::ssl::stream<tcp::socket>;

struct FakeMpHost::Impl : std::enable_shared_from_this<Impl> {
    net::io_context ioc;
    net::ssl::context ssl{net::ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, std::vector<Reply>> scripts;
    std::vector<Request> seen;
    std::vector<std::weak_ptr<net::steady_timer>> holds;  // loop thread only
    std::atomic<bool> keep_alive{false};
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> open{0};

    // Takes replies from the front but leaves the last in place: a script of A, B answers A, B, B
    // and so on. A path with no script, or an empty one, gets the 404.
    Reply next_reply(const std::string& path) {
        std::lock_guard lock(mu);
        auto it = scripts.find(path);
        if (it == scripts.end() || it->second.empty()) {
            Reply r;
            r.status = 404;
            r.body = R"({"error":"no_route"})";
            return r;
        }
        Reply r = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return r;
    }

    net::awaitable<void> pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        net::steady_timer t(ioc, d);
        co_await t.async_wait(tup);
    }

    net::awaitable<void> serve(tcp::socket sock) {
        // Counted before the handshake, so a guest that refuses the certificate still shows up in
        // `connections()`.
        accepted.fetch_add(1);
        open.fetch_add(1);
        // Lowers the open count however the coroutine ends, be it a failed handshake, a failed
        // write or a normal close.
        struct Closed {
            std::atomic<std::size_t>& open;
            ~Closed() { open.fetch_sub(1); }
        } closed{open};
        auto stream = std::make_shared<Tls>(std::move(sock), ssl);
        auto [hec] = co_await stream->async_handshake(net::ssl::stream_base::server, tup);
        if (hec) co_return;
        // Lives as long as the connection, since a read can take in bytes of the following
        // request, which the next `answer` call must find here.
        beast::flat_buffer buffer;
        while (co_await answer(stream, buffer)) {
        }
    }

    // One request and its reply; true when the connection stays open for the next.
    net::awaitable<bool> answer(std::shared_ptr<Tls> stream, beast::flat_buffer& buffer) {
        http::request_parser<http::string_body> parser;
        // Raises Beast's default limit of 1 MiB for request bodies to 64 MiB; a larger body fails
        // the read and ends the connection without a reply.
        parser.body_limit(64 * 1024 * 1024);
        auto [rec, rn] = co_await http::async_read(*stream, buffer, parser, tup);
        if (rec) co_return false;
        auto req = parser.release();
        const std::string target(req.target());
        // "/a?x=1" gives "/a". Without a query, `find` returns npos and the whole target is kept.
        const std::string path = target.substr(0, target.find('?'));
        {
            // The scope must close before `next_reply`, which locks the same mutex. Recording
            // comes before the reply's delay, so a test can see a request that is still waiting
            // for its answer.
            std::lock_guard lock(mu);
            seen.push_back({std::string(req.method_string()), target, std::string(req["authorization"]),
                            std::string(req["content-type"]), req.body()});
        }
        cv.notify_all();
        Reply r = next_reply(path);
        co_await pause(r.delay);
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
        if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
        // Keeps the connection only when the guest can tell where the reply ends. A missing or
        // made-up length, or a hold, forces a close even with `keep_alive` on.
        const bool keep = keep_alive.load() && !r.hold && !r.no_length && r.declared_length.empty();
        if (!keep) head += "Connection: close\r\n";
        if (!r.chunks.empty()) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            auto [wec, wn] = co_await net::async_write(*stream, net::buffer(head), tup);
            if (wec) co_return false;
            for (const auto& c : r.chunks) {
                co_await pause(r.pause);
                // The chunk's own bytes, framed in place: copying a large one into a frame first
                // would leave a gap after the head, which a guest may count as silence.
                std::ostringstream size;
                // A chunk starts with its size in hex, so 26 bytes give "1a". Entries must not be
                // empty: a size of 0 marks the end of the body.
                size << std::hex << c.size() << "\r\n";
                const std::string line = size.str();
                // Only refers to `line` and `c`, so both must stay alive until the write
                // completes.
                const std::array<net::const_buffer, 3> frame{net::buffer(line), net::buffer(c), net::buffer("\r\n", 2)};
                auto [cec, cn] = co_await net::async_write(*stream, frame, tup);
                if (cec) co_return false;
            }
            if (r.hold) {
                // The hour is just an upper bound; `release()` normally cancels the timer sooner.
                // This coroutine owns the timer and `holds` has a weak reference, so a finished
                // hold leaves nothing to cancel. Afterwards the socket closes without the final
                // zero chunk, and the guest sees a body that was cut off.
                auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::hours(1));
                holds.push_back(timer);
                co_await timer->async_wait(tup);
                beast::error_code ignored;
                stream->lowest_layer().close(ignored);
                co_return false;
            }
            const std::string end = "0\r\n\r\n";
            auto [eec, en] = co_await net::async_write(*stream, net::buffer(end), tup);
            if (eec) co_return false;
        } else {
            // Sent as given, even when it disagrees with the body: "100" with a 5-byte body leaves
            // the guest 95 bytes short when the connection closes.
            if (!r.declared_length.empty()) head += "Content-Length: " + r.declared_length + "\r\n";
            else if (!r.no_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
            head += "\r\n";
            const std::string all = head + r.body;
            auto [wec, wn] = co_await net::async_write(*stream, net::buffer(all), tup);
            if (wec) co_return false;
        }
        if (keep) co_return true;
        // Sends the TLS close notice, which tells the guest that a body without a length is
        // complete and not cut off.
        co_await stream->async_shutdown(tup);
        co_return false;
    }

    net::awaitable<void> accept() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tup);
            if (ec) co_return;
            net::co_spawn(ioc, serve(std::move(sock)), net::detached);
        }
    }
};

FakeMpHost::FakeMpHost(std::string cert_pem, std::string key_pem) : impl_(std::make_shared<Impl>()) {
    impl_->ssl.use_certificate_chain(net::buffer(cert_pem));
    impl_->ssl.use_private_key(net::buffer(key_pem), net::ssl::context::pem);
    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    impl_->acceptor.listen();
    // Spawned before the thread starts, because `run()` returns at once when the context has no
    // work. The thread holds its own shared pointer, so the state outlives the loop.
    net::co_spawn(impl_->ioc, impl_->accept(), net::detached);
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeMpHost::~FakeMpHost() {
    // Does not wait for replies in progress: `run()` returns after the handler it is in, and
    // delayed or held replies are never finished.
    impl_->ioc.stop();
    impl_->thread.join();
}

std::uint16_t FakeMpHost::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeMpHost::addr() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeMpHost::keep_alive(bool on) { impl_->keep_alive.store(on); }

std::size_t FakeMpHost::connections() const { return impl_->accepted.load(); }

std::size_t FakeMpHost::open_connections() const { return impl_->open.load(); }

void FakeMpHost::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mu);
    // Replaces the whole script, so replies left over from an earlier call are dropped.
    impl_->scripts[path] = std::move(replies);
}

std::vector<FakeMpHost::Request> FakeMpHost::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

std::vector<FakeMpHost::Request> FakeMpHost::requests(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

// `requests(path)` takes the mutex itself, so the check runs before the lock below. A request
// recorded between the two would notify nobody, and the 20 ms limit on the wait makes the loop
// look again. The last check catches one that came in during the final wait.
bool FakeMpHost::wait_requests(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (requests(path).size() >= n) return true;
        std::unique_lock lock(impl_->mu);
        impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return requests(path).size() >= n;
}

void FakeMpHost::release() {
    // A weak hold: a release still queued when the fake stops must not keep its own context alive.
    net::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
        auto impl = weak.lock();
        if (!impl) return;
        // Cancelling completes the wait with an error code, and the held `answer` resumes and
        // closes its connection.
        for (auto& w : impl->holds)
            if (auto t = w.lock()) t->cancel();
        impl->holds.clear();
    });
}

}  // namespace ovik::fakes
