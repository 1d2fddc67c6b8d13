#pragma once
// The serving core of the program's TLS servers (the phone's and the multiplayer host's): the
// accept loop on the runtime's I/O loop, one strand and one coroutine per connection, the
// tracking of open connections and the stop that closes the listener at once and the
// connections after a grace. What a connection does (handshake, requests) is the server's own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/runtime.hpp"

namespace ovik::core {

struct TlsServerOptions {
    std::string name;  // the log prefix and the start of the task names
    // More connections than this at once are closed as they arrive.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    // Each connection without Nagle (for replies written in several small records).
    bool no_delay = false;
    // A later shutdown's grace runs too, so it may close the connections sooner; otherwise
    // only the first shutdown counts.
    bool later_stop_shortens = false;
};

// One accepted connection: its strand (every use of the stream runs there) and the TLS stream
// over the socket, before the handshake.
struct TlsConn {
    TlsConn(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& tls, IoStrand st)
        : strand(st), stream(boost::beast::tcp_stream(std::move(sock)), tls) {}
    IoStrand strand;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
};

class TlsServerHandle : public std::enable_shared_from_this<TlsServerHandle> {
public:
    TlsServerHandle(Runtime& rt, TlsServerOptions options) : rt_(rt), options_(std::move(options)) {}
    // Stops accepting at once; open connections get `grace`, then they are closed.
    void shutdown(std::chrono::steady_clock::duration grace);
    bool closing() const;
    std::size_t connections() const;
    // Completes once the listening socket is closed (shutdown closes it on its own strand), so
    // a new server can bind the same port.
    Task<void> listener_closed() const;

    // Used by the server task.
    const TlsServerOptions& options() const { return options_; }
    bool admit(const std::shared_ptr<TlsConn>& c);
    void release(const TlsConn* c);
    void set_acceptor_closer(boost::asio::any_io_executor strand, std::function<void()> close);

private:
    Runtime& rt_;
    const TlsServerOptions options_;
    mutable std::mutex mu_;
    bool closing_ = false;
    std::function<void()> close_acceptor_;
    boost::asio::any_io_executor acceptor_strand_;
    std::vector<std::weak_ptr<TlsConn>> conns_;
};

// Serves one connection until it ends. Called on the connection's strand; the task it returns
// must hold what it needs (its arguments by value), not refer to the callable.
using TlsConnServe = std::function<Task<void>(std::shared_ptr<TlsServerHandle>, std::shared_ptr<TlsConn>)>;

// Spawns the server task over `acceptor` until the handle shuts it down (or the runtime stops
// accepting).
std::shared_ptr<TlsServerHandle> serve_tls(Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                           std::shared_ptr<boost::asio::ssl::context> tls, TlsServerOptions options,
                                           TlsConnServe serve);

}  // namespace ovik::core
