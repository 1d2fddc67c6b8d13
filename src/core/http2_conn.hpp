#pragma once
// HTTP/2 on one served connection (nghttp2): frames read from the connection's stream are fed
// to the library's session, each complete request is judged and handled by the server's rows
// in a task of its own on the connection's strand, and what the session has to send is written
// by one writer. Streams, flow control and the per-connection limits are the library's; the
// server's body cap, head size and idle deadline are the same as over HTTP/1.1.
#include <chrono>
#include <memory>

#include "core/http_admission.hpp"
#include "core/http_listener.hpp"
#include "core/runtime.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ovik::core {

struct HttpServerCore;

// Has a server's TLS context offer "h2", then "http/1.1", by ALPN: the first of them the
// client also offers is chosen, none when it offers neither.
void offer_http2(boost::asio::ssl::context& tls);

// Serves the connection after its handshake until the peer or the server ends it; each
// request head is shown to `ticket`, when given, which may close the connection.
Task<void> serve_http2(std::shared_ptr<const HttpServerCore> server, std::shared_ptr<ListenerHandle> handle,
                       std::shared_ptr<Conn> c, std::chrono::steady_clock::time_point started,
                       std::shared_ptr<AdmissionTicket> ticket = nullptr);

}  // namespace ovik::core
