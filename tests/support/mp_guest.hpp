#pragma once
// A multiplayer guest for tests and benchmarks: HTTPS requests to a host on loopback over one
// TLS connection each (Beast + OpenSSL), trusting the host only by its certificate's SHA-256
// fingerprint, and an event-stream reader. Every operation is bounded in time.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace ovik::test {

struct GuestReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return "";
    }
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class GuestConnection {
public:
    // `from`: the loopback address the connection comes from (127.0.0.1 when empty). `pause`:
    // the wait between the connection and the TLS handshake, as a far network's round trips.
    GuestConnection(std::uint16_t port, std::string fingerprint, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    const std::string& from = {}, std::chrono::milliseconds pause = {})
        : ctx_(boost::asio::ssl::context::tls_client), stream_(ioc_, ctx_), timeout_(timeout) {
        namespace net = boost::asio;
        ctx_.set_verify_mode(net::ssl::verify_none);
        auto& tcp = boost::beast::get_lowest_layer(stream_);
        tcp.expires_after(timeout_);
        boost::system::error_code ec;
        if (!from.empty()) {
            tcp.socket().open(net::ip::tcp::v4());
            tcp.socket().bind({net::ip::make_address(from), 0});
        }
        bool done = false;
        tcp.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](auto e) {
            ec = e;
            done = true;
        });
        run(done);
        if (ec) throw std::runtime_error("connect: " + ec.message());
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        SSL_set_tlsext_host_name(stream_.native_handle(), "qel-chat-multiplayer");
        done = false;
        tcp.expires_after(timeout_);
        stream_.async_handshake(net::ssl::stream_base::client, [&](auto e) {
            ec = e;
            done = true;
        });
        run(done);
        if (ec) throw std::runtime_error("handshake: " + ec.message());
        X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
        if (!cert) throw std::runtime_error("no certificate");
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, static_cast<std::size_t>(len), digest);
        OPENSSL_free(der);
        X509_free(cert);
        static const char* hex = "0123456789abcdef";
        std::string fp;
        for (unsigned char c : digest) {
            fp.push_back(hex[c >> 4]);
            fp.push_back(hex[c & 15]);
        }
        if (fp != fingerprint) throw std::runtime_error("fingerprint mismatch: " + fp);
    }

    GuestReply request(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        send(method, target, body, headers);
        return read_reply();
    }

    void send(const std::string& method, const std::string& target, const std::string& body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        namespace http = boost::beast::http;
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "qel-chat-multiplayer");
        for (const auto& [n, v] : headers) req.set(n, v);
        req.body() = body;
        if (method != "GET") req.prepare_payload();
        boost::system::error_code ec;
        bool done = false;
        boost::beast::get_lowest_layer(stream_).expires_after(timeout_);
        http::async_write(stream_, req, [&](auto e, std::size_t) {
            ec = e;
            done = true;
        });
        run(done);
        if (ec) throw std::runtime_error("write: " + ec.message());
    }

    GuestReply read_reply() {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        bool done = false;
        boost::beast::get_lowest_layer(stream_).expires_after(timeout_);
        http::async_read(stream_, buffer_, parser, [&](auto e, std::size_t) {
            ec = e;
            done = true;
        });
        run(done);
        if (ec) throw std::runtime_error("read: " + ec.message());
        return to_reply(parser.get());
    }

    // Starts GET /mp/stream; the reply head, after which next_event() reads the events.
    GuestReply open_stream(const std::string& token) {
        namespace http = boost::beast::http;
        send("GET", "/mp/stream", {}, {{"authorization", "Bearer " + token}});
        stream_parser_ = std::make_unique<http::response_parser<http::buffer_body>>();
        stream_parser_->body_limit(boost::none);
        boost::system::error_code ec;
        bool done = false;
        boost::beast::get_lowest_layer(stream_).expires_after(timeout_);
        http::async_read_header(stream_, buffer_, *stream_parser_, [&](auto e, std::size_t) {
            ec = e;
            done = true;
        });
        run(done);
        if (ec) throw std::runtime_error("read header: " + ec.message());
        GuestReply head;
        head.status = stream_parser_->get().result_int();
        for (const auto& f : stream_parser_->get()) head.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
        return head;
    }

    // The next event's text (up to its blank line), or nothing when the stream ended or
    // `wait` passed.
    std::optional<std::string> next_event(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        namespace http = boost::beast::http;
        for (;;) {
            if (auto end = pending_.find("\n\n"); end != std::string::npos) {
                std::string ev = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                return ev;
            }
            if (ended_) return std::nullopt;
            char buf[4096];
            stream_parser_->get().body().data = buf;
            stream_parser_->get().body().size = sizeof buf;
            boost::system::error_code ec;
            bool done = false;
            boost::beast::get_lowest_layer(stream_).expires_after(wait);
            http::async_read_some(stream_, buffer_, *stream_parser_, [&](auto e, std::size_t) {
                ec = e;
                done = true;
            });
            run(done);
            if (ec == http::error::need_buffer) ec = {};
            pending_.append(buf, sizeof buf - stream_parser_->get().body().size);
            if (ec || stream_parser_->is_done()) {
                ended_ = true;
                if (ec == boost::beast::error::timeout) return std::nullopt;
            }
        }
    }

    // The JSON of the next data event (skipping keep-alive comments).
    std::optional<nlohmann::json> next_data(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        for (;;) {
            auto ev = next_event(wait);
            if (!ev) return std::nullopt;
            if (ev->rfind("data: ", 0) == 0) return nlohmann::json::parse(ev->substr(6));
            if (*ev == ":") continue;
            return nlohmann::json{{"event", *ev}};
        }
    }

    void close() {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        boost::beast::get_lowest_layer(stream_).socket().close(ec);
    }

private:
    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    template <class Msg>
    static GuestReply to_reply(const Msg& m) {
        GuestReply r;
        r.status = m.result_int();
        for (const auto& f : m) r.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
        r.body = m.body();
        return r;
    }
    void run(bool& done) {
        ioc_.restart();
        while (!done && ioc_.run_one() > 0) {
        }
    }

    boost::asio::io_context ioc_;
    boost::asio::ssl::context ctx_;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    std::chrono::milliseconds timeout_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<boost::beast::http::response_parser<boost::beast::http::buffer_body>> stream_parser_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace ovik::test
