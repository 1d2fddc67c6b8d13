#pragma once
// The listening half of every HTTP server of the program: the accept loop on the runtime's I/O
// loop, one strand and one coroutine per connection over a TLS or plain stream, the cap on
// open connections, and the one start/stop handle: the stop closes the listener at once and
// the connections after a grace. What a connection does is http_serve.hpp's.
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
#include <boost/asio/strand.hpp>

#include "core/conn_stream.hpp"
#include "core/runtime.hpp"

namespace ovik::core {

struct ListenerOptions {
    std::string name;  // the log prefix and the start of the task names
    // More connections than this at once are closed as they arrive.
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    // Each connection without Nagle (for replies written in several small records).
    bool no_delay = false;
    // A later shutdown's grace runs too, so it may close the connections sooner; otherwise
    // only the first shutdown counts.
    bool later_stop_shortens = false;
};

// One accepted connection: its strand (every use of the stream runs there) and its stream,
// before any handshake.
struct Conn {
    Conn(std::unique_ptr<ConnStream> s, IoStrand st) : strand(st), stream(std::move(s)) {}
    IoStrand strand;
    std::unique_ptr<ConnStream> stream;
};

class ListenerHandle : public std::enable_shared_from_this<ListenerHandle> {
public:
    ListenerHandle(Runtime& rt, ListenerOptions options) : rt_(rt), options_(std::move(options)) {}
    // Stops accepting at once; open connections get `grace`, then they are closed.
    void shutdown(std::chrono::steady_clock::duration grace);
    bool closing() const;
    // A stop without grace: the connections are being cut, so a reply not yet written is not.
    bool cutting() const;
    std::size_t connections() const;
    // Completes once the listening socket is closed (shutdown closes it on its own strand), so
    // a new server can bind the same port.
    Task<void> listener_closed() const;
    // The same, blocking: for a thread other than the runtime's, which needs the port free
    // once it returns.
    void wait_listener_closed() const;

    // Used by the server task.
    const ListenerOptions& options() const { return options_; }
    bool admit(const std::shared_ptr<Conn>& c);
    void release(const Conn* c);
    void set_acceptor_closer(boost::asio::any_io_executor strand, std::function<void()> close);

private:
    Runtime& rt_;
    const ListenerOptions options_;
    mutable std::mutex mu_;
    bool closing_ = false;
    bool cutting_ = false;
    std::function<void()> close_acceptor_;
    boost::asio::any_io_executor acceptor_strand_;
    std::vector<std::weak_ptr<Conn>> conns_;
};

// Serves one connection until it ends. Called on the connection's strand; the task it returns
// must hold what it needs (its arguments by value), not refer to the callable.
using ConnServe = std::function<Task<void>(std::shared_ptr<ListenerHandle>, std::shared_ptr<Conn>)>;

// Spawns the server task over `acceptor` until the handle shuts it down (or the runtime stops
// accepting); with `tls` each connection is a TLS stream, else plain TCP.
std::shared_ptr<ListenerHandle> serve_listener(Runtime& rt, boost::asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<boost::asio::ssl::context> tls, ListenerOptions options,
                                               ConnServe serve);

}  // namespace ovik::core
