#include "core/tls_conn_io.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace ovik::core {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string tls_peer_address(TlsConn& c) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(c.stream).socket().remote_endpoint(ec);
    if (ec) return {};
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c is the awaiting caller's, which awaits this where it is made
Task<bool> tls_handshake(TlsConn& c, std::chrono::steady_clock::duration limit) {
    beast::get_lowest_layer(c.stream).expires_after(limit);
    auto [ec] = co_await c.stream.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c, buffer are the awaiting caller's, which awaits this where it is made
Task<std::optional<TlsRequest>> tls_read_request(TlsConn& c, beast::flat_buffer& buffer, std::size_t body_limit,
                                                 std::chrono::steady_clock::duration limit) {
    auto& tcp_layer = beast::get_lowest_layer(c.stream);
    tcp_layer.expires_after(limit);
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    auto [ec, n] = co_await http::async_read(c.stream, buffer, parser, net::as_tuple(net::use_awaitable));
    const bool too_long = ec == http::error::body_limit;
    if (ec && !too_long) co_return std::nullopt;
    tcp_layer.expires_never();
    const auto& msg = parser.get();
    TlsRequest req;
    req.method = std::string(msg.method_string());
    std::string_view target = msg.target();
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : msg) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        req.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    req.body_too_long = too_long;
    if (!too_long) req.body = msg.body();
    req.keep_alive = msg.keep_alive();
    co_return req;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c, headers, body are the awaiting caller's, which awaits this where it is made
Task<bool> tls_write_reply(TlsConn& c, unsigned status, const TlsHeaders& headers, const std::string& body, bool head,
                           bool keep) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (const auto& [n, v] : headers) res.set(n, v);
    res.keep_alive(keep);
    if (head) {
        res.content_length(body.size());
    } else {
        res.body() = body;
        res.prepare_payload();
    }
    http::response_serializer<http::string_body> sr{res};
    if (head) {
        auto [ec, n] = co_await http::async_write_header(c.stream, sr, net::as_tuple(net::use_awaitable));
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(c.stream, sr, net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c, headers are the awaiting caller's, which awaits this where it is made
Task<bool> tls_write_chunked_head(TlsConn& c, unsigned status, const TlsHeaders& headers, bool keep) {
    http::response<http::empty_body> res{static_cast<http::status>(status), 11};
    for (const auto& [n, v] : headers) res.set(n, v);
    res.chunked(true);
    res.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c, piece are the awaiting caller's, which awaits this where it is made
Task<bool> tls_write_chunk(TlsConn& c, const std::string& piece) {
    auto [ec, n] = co_await net::async_write(c.stream, http::make_chunk(net::buffer(piece)), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c is the awaiting caller's, which awaits this where it is made
Task<bool> tls_write_last_chunk(TlsConn& c) {
    auto [ec, n] = co_await net::async_write(c.stream, http::make_chunk_last(), net::as_tuple(net::use_awaitable));
    co_return !ec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c is the awaiting caller's, which awaits this where it is made
Task<void> tls_drain(TlsConn& c, std::size_t most) {
    std::vector<char> sink(16384);
    std::size_t drained = 0;
    beast::get_lowest_layer(c.stream).expires_after(std::chrono::seconds(2));
    while (drained < most) {
        auto [ec, n] = co_await c.stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        if (ec) break;
        drained += n;
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): c is the awaiting caller's, which awaits this where it is made
Task<void> tls_close(TlsConn& c) {
    beast::get_lowest_layer(c.stream).expires_after(std::chrono::seconds(2));
    co_await c.stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

}  // namespace ovik::core
