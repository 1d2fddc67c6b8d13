#pragma once
// The listening half of every HTTP server of the program: the accept loop on the runtime's I/O
// loop, one strand and one coroutine per connection over a TLS or plain stream, the cap on
// open connections; and the one stop handle of every listener (HTTP, the QUIC endpoint, the
// relay tunnels, the browser link): the stop ends the accepting at once and cuts what is open
// after a grace, and the runtime's shutdown takes it in the runtime's order (the accept signal
// stops the accepting, the stop signal cuts, the drain waits for the tasks). What an HTTP
// connection does is http_serve.hpp's.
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
    ~ListenerHandle();
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;

    // What stopping means for this listener, both run on `strand` in this order: `stop_accepting`
    // closes the listening socket (or its like); `cancel` ends what it started beyond the
    // admitted connections (closed by the handle itself) when the open ones are first cut.
    // Each runs once. From now on the runtime's shutdown stops it too.
    void set_stop(boost::asio::any_io_executor strand, std::function<void()> stop_accepting, std::function<void()> cancel = {});
    // Stops accepting at once; open connections get `grace`, then they are closed.
    void shutdown(std::chrono::steady_clock::duration grace);
    // Only the first half: nothing new is taken, what is open goes on.
    void stop_accepting();
    bool closing() const;
    // A stop without grace: the connections are being cut, so a reply not yet written is not.
    bool cutting() const;
    std::size_t connections() const;
    // Completes once the listening socket is closed (the stop closes it on its own strand), so
    // a new server can bind the same port.
    Task<void> listener_closed() const;
    // The same, blocking: for a thread other than the runtime's, which needs the port free
    // once it returns.
    void wait_listener_closed() const;

    // Used by the server task.
    const ListenerOptions& options() const { return options_; }
    bool admit(const std::shared_ptr<Conn>& c);
    void release(const Conn* c);

private:
    // Closes the admitted connections and runs the cancel.
    void cut();

    Runtime& rt_;
    const ListenerOptions options_;
    mutable std::mutex mu_;
    bool closing_ = false;  // accepting has stopped
    bool shut_ = false;     // a shutdown has begun
    bool cutting_ = false;
    std::function<void()> stop_accepting_;
    std::function<void()> cancel_;
    boost::asio::any_io_executor strand_;
    std::vector<std::weak_ptr<Conn>> conns_;
    // The runtime's two signals, each reaching the handle on its strand.
    std::unique_ptr<CancelOnStop> on_accept_stop_, on_stop_;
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
