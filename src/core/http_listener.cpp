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

void ListenerHandle::set_acceptor_closer(net::any_io_executor strand, std::function<void()> close) {
    std::lock_guard lock(mu_);
    acceptor_strand_ = std::move(strand);
    close_acceptor_ = std::move(close);
}

Task<void> ListenerHandle::listener_closed() const {
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        strand = acceptor_strand_;
    }
    // The strand runs in order: this runs after the close that shutdown posted.
    if (strand) co_await net::post(strand, net::use_awaitable);
}

void ListenerHandle::wait_listener_closed() const {
    net::any_io_executor strand;
    {
        std::lock_guard lock(mu_);
        strand = acceptor_strand_;
    }
    if (!strand) return;
    std::promise<void> passed;
    auto done = passed.get_future();
    // After the close (dispatched the same way): at once when that ran at once, else after it.
    net::dispatch(strand, [&passed] { passed.set_value(); });
    done.wait();
}

void ListenerHandle::shutdown(std::chrono::steady_clock::duration grace) {
    std::function<void()> close;
    {
        std::lock_guard lock(mu_);
        if (closing_ && !options_.later_stop_shortens) return;
        if (!closing_) close = close_acceptor_;
        closing_ = true;
        if (grace <= std::chrono::steady_clock::duration::zero()) cutting_ = true;
    }
    if (close) close();
    auto self = shared_from_this();
    auto timer = std::make_shared<net::steady_timer>(rt_.io_executor(), grace);
    timer->async_wait([self, timer](const boost::system::error_code&) {
        std::vector<std::shared_ptr<Conn>> open;
        {
            std::lock_guard lock(self->mu_);
            for (const auto& w : self->conns_)
                if (auto c = w.lock()) open.push_back(c);
        }
        for (const auto& c : open)
            net::post(c->strand, [c] {
                boost::system::error_code ec;
                auto& sock = c->stream->socket();
                sock.shutdown(tcp::socket::shutdown_both, ec);
                sock.close(ec);
            });
    });
}

namespace {

Task<void> serve_one(std::shared_ptr<ListenerHandle> handle, std::shared_ptr<Conn> c, ConnServe serve) {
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
            if (ec == net::error::operation_aborted || !acceptor->is_open() || handle->closing()) break;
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
        const auto protocol = sock.local_endpoint(pec).protocol();
        if (pec) continue;
        tcp::socket moved(strand, protocol, sock.release());
        if (options.no_delay) {
            boost::system::error_code nodelay_ec;
            moved.set_option(tcp::no_delay(true), nodelay_ec);
        }
        auto conn = std::make_shared<Conn>(tls ? tls_stream(std::move(moved), *tls) : plain_stream(std::move(moved)), strand);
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
    const std::string task_name = options.name + " server";
    auto handle = std::make_shared<ListenerHandle>(rt, std::move(options));
    auto strand = net::make_strand(rt.io_executor());
    const auto protocol = acceptor.local_endpoint().protocol();
    auto shared_acceptor = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());
    // Dispatched: from a thread of the loop while the strand is free it closes at once, so a
    // stop made on the loop (a route's handler stopping another server) need not wait for it.
    handle->set_acceptor_closer(strand, [strand, shared_acceptor] {
        net::dispatch(strand, [shared_acceptor] {
            boost::system::error_code ec;
            shared_acceptor->close(ec);
        });
    });
    auto stop = std::make_shared<CancelOnStop>(rt.accept_token(), strand, [weak = std::weak_ptr<ListenerHandle>(handle)] {
        if (auto h = weak.lock()) h->shutdown(std::chrono::seconds(0));
    });
    rt.spawn_on(strand, task_name,
                // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): r outlives the runtime's tasks
                [](Runtime& r, std::shared_ptr<ListenerHandle> h, std::shared_ptr<tcp::acceptor> a,
                   std::shared_ptr<net::ssl::context> t, ConnServe s, std::shared_ptr<CancelOnStop> keep) -> Task<void> {
                    auto loop = accept_loop(r, h, a, t, std::move(s));
                    co_await std::move(loop);
                    (void)keep;
                }(rt, handle, shared_acceptor, tls, std::move(serve), stop));
    return handle;
}

}  // namespace ovik::core
