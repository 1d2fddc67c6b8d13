/*
 * Accepts connections on one strand, gives each its own strand and coroutine, and stops them
 * through a shared ListenerHandle. The accept loop admits a connection into the handle's weak list
 * before spawning its task, and a guard in that task releases it when serving ends. Stopping has
 * two halves: closing the acceptor, then cutting the sockets still open. The handle's changing
 * state is guarded by `mu_`, while the stop callbacks and socket closes run outside the lock on
 * their strands.
 */
#include "core/http_listener.hpp"

#include <future>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::core {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Expired entries go first, so they don't count against the cap: with a cap of 2 and two live
// connections, a third gets false. `closing_` is read under the lock that adds the entry, so
// nothing joins after accepting has stopped and the list cut() later copies is complete.
bool ListenerHandle::admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    if (closing_ || conns_.size() >= options_.max_connections) return false;
    conns_.push_back(c);
    return true;
}

void ListenerHandle::release(const Conn* c) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [c](const auto& w) {
        auto p = w.lock();
        // Matched by address; entries whose connection is already gone are swept out too.
        return !p || p.get() == c;
    });
}

bool ListenerHandle::closing() const {
    std::lock_guard lock(mu_);
    return closing_;
}

bool ListenerHandle::cutting() const {
    std::lock_guard lock(mu_);
    return cutting_;
}

std::size_t ListenerHandle::connections() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& w : conns_) n += !w.expired();
    return n;
}

ListenerHandle::~ListenerHandle() = default;

// The handle must already be owned by a shared_ptr, or weak_from_this() is empty and the signals
// do nothing. The callbacks are stored before the ties exist, so a signal that fires finds them.
void ListenerHandle::set_stop(net::any_io_executor strand, std::function<void()> stop_accepting, std::function<void()> cancel) {
    {
        std::lock_guard lock(mu_);
        strand_ = strand;
        stop_accepting_ = std::move(stop_accepting);
        cancel_ = std::move(cancel);
    }
    // The handle owns these ties: the last reference a signal takes is let go in a handler of
    // its own, never inside the tie it would destroy.
    auto reach = [strand, weak = weak_from_this()](void (*step)(ListenerHandle&)) {
        return [strand, weak, step] {
            auto h = weak.lock();
            if (!h) return;
            step(*h);
            net::post(strand, [h = std::move(h)] {});
        };
    };
    auto on_accept_stop = std::make_unique<CancelOnStop>(rt_.accept_token(), strand, reach([](ListenerHandle& h) { h.stop_accepting(); }));
    auto on_stop = std::make_unique<CancelOnStop>(rt_.stop_token(), strand, reach([](ListenerHandle& h) {
        {
            std::lock_guard lock(h.mu_);
            // With `shut_` set, a later shutdown() returns at once unless `later_stop_shortens` is
            // on. Both flags are set before the cut, so a connection that asks cutting() while its
            // socket is being closed gets true.
            h.shut_ = true;
            h.cutting_ = true;
        }
        h.stop_accepting();
        h.cut();
    }));
    // Taken only to store the ties. They are built without it, because the steps they run lock
    // `mu_` themselves and it is not recursive.
    std::lock_guard lock(mu_);
    on_accept_stop_ = std::move(on_accept_stop);
    on_stop_ = std::move(on_stop);
}

Task<void> ListenerHandle::listener_closed() const {
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        strand = strand_;
    }
    // The strand runs in order: this runs after the close that the stop dispatched.
    if (strand) co_await net::post(strand, net::use_awaitable);
}

void ListenerHandle::wait_listener_closed() const {
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        strand = strand_;
    }
    // No strand means set_stop() has not run, so there is no close to wait for.
    if (!strand) return;
    std::promise<void> passed;
    auto done = passed.get_future();
    // After the close (dispatched the same way): at once when that ran at once, else after it.
    net::dispatch(strand, [&passed] { passed.set_value(); });
    done.wait();
}

void ListenerHandle::stop_accepting() {
    std::function<void()> stop;
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        closing_ = true;
        // Moved out under the lock and run after it: a callback dispatched inline can then use the
        // handle without deadlock, and what it captured is let go once it has run.
        stop = std::move(stop_accepting_);
        strand = strand_;
    }
    // Dispatched: from a thread of the loop while the strand is free it runs at once, so a
    // stop made on the loop (a route's handler stopping another server) need not wait for it.
    if (stop) net::dispatch(strand, std::move(stop));
}

void ListenerHandle::cut() {
    std::vector<std::shared_ptr<Conn>> open;
    std::function<void()> cancel;
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        // Strong references, so each connection outlives its entry here until its posted close has
        // run.
        for (const auto& w : conns_)
            if (auto c = w.lock()) open.push_back(c);
        cancel = std::move(cancel_);
        // A moved-from std::function has an unspecified value, so it is emptied by hand; a second
        // cut then finds no cancel to run.
        cancel_ = nullptr;
        strand = strand_;
    }
    for (const auto& c : open)
        net::post(c->strand, [c] {
            boost::system::error_code ec;
            auto& sock = c->stream->socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            // Closing ends the operations pending on the socket with an error, which wakes the
            // coroutine waiting on them. `ec` takes the failure of a socket that is already
            // closed.
            sock.close(ec);
        });
    if (cancel) net::post(strand, std::move(cancel));
}

void ListenerHandle::shutdown(std::chrono::steady_clock::duration grace) {
    {
        std::lock_guard lock(mu_);
        // By default the first call wins: after shutdown(30s), a shutdown(0s) changes nothing and
        // the cut comes at 30 s. With `later_stop_shortens` each call starts its own timer, so the
        // second cuts at once.
        if (shut_ && !options_.later_stop_shortens) return;
        shut_ = true;
        if (grace <= std::chrono::steady_clock::duration::zero()) cutting_ = true;
    }
    stop_accepting();
    auto self = shared_from_this();
    auto timer = std::make_shared<net::steady_timer>(rt_.io_executor(), grace);
    // The handler holds the handle and the timer, so both live until it runs. The error code is
    // not looked at: a cancelled wait cuts too.
    timer->async_wait([self, timer](const boost::system::error_code&) { self->cut(); });
}

namespace {

Task<void> serve_one(std::shared_ptr<ListenerHandle> handle, std::shared_ptr<Conn> c, ConnServe serve) {
    // Releases on a normal end and on an exception alike, so a finished connection gives back its
    // place under the cap. The raw pointers hold because the coroutine's parameters outlive its
    // locals.
    struct Release {
        ListenerHandle* h;
        Conn* c;
        ~Release() { h->release(c); }
    } release{handle.get(), c.get()};
    auto task = serve(handle, c);
    co_await std::move(task);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
Task<void> accept_loop(Runtime& rt, std::shared_ptr<ListenerHandle> handle, std::shared_ptr<tcp::acceptor> acceptor,
                       std::shared_ptr<net::ssl::context> tls, ConnServe serve) {
    const ListenerOptions& options = handle->options();
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (ec) {
            // An expected stop, which ends the loop without a log line.
            if (ec == net::error::operation_aborted || !acceptor->is_open() || handle->closing()) break;
            // Running out of descriptors or buffers can pass as connections close, so the loop
            // pauses 100 ms and tries again instead of spinning or ending the server.
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
                net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(net::as_tuple(net::use_awaitable));
                continue;
            }
            std::cerr << "[" << options.name << "] server stopped: " << ec.message() << "\n";
            break;
        }
        auto strand = rt.make_strand();
        boost::system::error_code pec;
        // Read before release() gives up the descriptor, which is then wrapped in a new socket on
        // the connection's own strand instead of the acceptor's.
        const auto protocol = sock.local_endpoint(pec).protocol();
        if (pec) continue;
        tcp::socket moved(strand, protocol, sock.release());
        if (options.no_delay) {
            boost::system::error_code nodelay_ec;
            moved.set_option(tcp::no_delay(true), nodelay_ec);
        }
        auto conn = std::make_shared<Conn>(tls ? tls_stream(std::move(moved), *tls) : plain_stream(std::move(moved)), strand);
        // Over the cap or already stopping: the socket is closed with no task spawned and no
        // reply.
        if (!handle->admit(conn)) {
            boost::system::error_code ignored;
            conn->stream->socket().close(ignored);
            continue;
        }
        rt.spawn_on(strand, options.name + " connection", serve_one(handle, conn, serve));
    }
}

}  // namespace

std::shared_ptr<ListenerHandle> serve_listener(Runtime& rt, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
                                               ListenerOptions options, ConnServe serve) {
    // Built before `options` is moved into the handle.
    const std::string task_name = options.name + " server";
    auto handle = std::make_shared<ListenerHandle>(rt, std::move(options));
    auto strand = net::make_strand(rt.io_executor());
    const auto protocol = acceptor.local_endpoint().protocol();
    auto shared_acceptor = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());
    // Set before the loop is spawned, so a stop that comes before the first accept has an acceptor
    // to close. The close runs on the loop's strand and ends a pending accept with
    // operation_aborted.
    handle->set_stop(strand, [shared_acceptor] {
        boost::system::error_code ec;
        shared_acceptor->close(ec);
    });
    rt.spawn_on(strand, task_name, accept_loop(rt, handle, shared_acceptor, tls, std::move(serve)));
    return handle;
}

}  // namespace ovik::core
