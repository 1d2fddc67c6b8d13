/*
 * Accepts TLS connections on a loopback port and answers one HTTP request on each with the same
 * body. The constructor makes the certificate, loads it into the TLS context and then starts the
 * thread that runs the accept loop. That thread and the test's thread share the recorded hosts and
 * the stop flag, both under one mutex. The destructor sets the flag first and connects second, so
 * the loop finds it set when it wakes.
 */
#include "fakes/https_server.hpp"

#include <pthread.h>

#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/http_server.hpp"
#include "fakes/test_tls.hpp"

namespace ovik::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::State {
    TestTls tls;
    std::string body;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    // Binds and listens during construction; port 0 lets the system choose, so `port()` has its
    // answer before the thread starts.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    mutable std::mutex m;
    std::vector<std::string> hosts;
    bool stopping = false;
    std::thread thread;

    void serve_one(tcp::socket sock) {
        beast::error_code ec;
        asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        {
            // Recorded before the response is written, so a client that has its answer finds its
            // host in `hosts()`.
            std::lock_guard lock(m);
            hosts.emplace_back(req[http::field::host]);
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = body;
        res.keep_alive(false);
        res.prepare_payload();
        http::write(stream, res, ec);
        stream.shutdown(ec);
    }

    void loop() {
        pthread_setname_np(pthread_self(), kFakeThreadName);
        for (;;) {
            tcp::socket sock(io);
            beast::error_code ec;
            acceptor.accept(sock, ec);
            {
                std::lock_guard lock(m);
                // Tested between accept and serve, so the destructor's wake-up connection is
                // dropped without a handshake.
                if (stopping) return;
            }
            if (!ec) serve_one(std::move(sock));
        }
    }
};

HttpsServer::HttpsServer(const std::vector<std::string>& names, std::string body) : state_(std::make_unique<State>()) {
    state_->tls = make_test_tls(names);
    state_->body = std::move(body);
    state_->ssl.use_certificate_chain(asio::buffer(state_->tls.cert_pem));
    state_->ssl.use_private_key(asio::buffer(state_->tls.key_pem), asio::ssl::context::pem);
    // Started last, because the loop reads `body` and `ssl` without a lock. The raw pointer holds
    // because the destructor joins the thread before `state_` is freed.
    state_->thread = std::thread([s = state_.get()] { s->loop(); });
}

HttpsServer::~HttpsServer() {
    {
        std::lock_guard lock(state_->m);
        state_->stopping = true;
    }
    // A connection of our own wakes the blocking accept.
    beast::error_code ec;
    tcp::socket wake(state_->io);
    wake.connect(state_->acceptor.local_endpoint(), ec);
    state_->thread.join();
}

std::uint16_t HttpsServer::port() const { return state_->acceptor.local_endpoint().port(); }
const std::string& HttpsServer::ca_pem() const { return state_->tls.ca_pem; }
std::vector<std::string> HttpsServer::hosts() const {
    std::lock_guard lock(state_->m);
    return state_->hosts;
}

}  // namespace ovik::fakes
