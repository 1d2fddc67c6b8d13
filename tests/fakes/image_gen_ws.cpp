/*
 * Plays a scripted WebSocket server over blocking sockets. An accept thread hands each connection
 * to a thread of its own, which records the upgrade request, may read a first message, sends the
 * script and then ends or waits. The script is set before the accept thread starts and is only
 * read afterwards, so it needs no lock; the recorded data, the socket list and the thread list
 * share one mutex. The destructor stops accepting first, then shuts the sockets down to wake
 * blocked reads, then joins the threads.
 */
#include "fakes/image_gen_ws.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ovik::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<std::string> WsUpgrade::header(const std::string& name) const {
    // Header names compare without regard to case, so "authorization" finds "Authorization". When
    // a name is repeated, the first one sent wins.
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    return std::nullopt;
}

struct ImageGenWs::Impl {
    WsScript script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    mutable std::mutex mutex;
    std::vector<std::thread> connections;
    // Shared with the serving threads, so that the destructor can shut down a socket while its
    // thread is blocked reading it.
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<WsUpgrade> upgrades;
    std::vector<std::string> firsts;
    std::atomic<int> ended{0};
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;

    void serve(std::shared_ptr<tcp::socket> socket) {
        try {
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> req;
            // The upgrade is read as plain HTTP, apart from the WebSocket stream, so it is
            // recorded even when the script never answers the handshake.
            beast::http::read(*socket, buffer, req);
            {
                WsUpgrade up;
                up.target = std::string(req.target());
                for (const auto& f : req) up.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                std::lock_guard lock(mutex);
                upgrades.push_back(std::move(up));
            }
            if (!script.answer_handshake) {
                // Holds the connection without a word until the client or the destructor ends it.
                char c;
                boost::system::error_code ec;
                socket->read_some(asio::buffer(&c, 1), ec);
                // This return skips the count at the end of the function, so it counts for itself.
                ++ended;
                return;
            }
            // Wraps the socket by reference: ownership stays with the shared pointer, and the
            // destructor's shutdown acts on the same socket.
            websocket::stream<tcp::socket&> ws(*socket);
            ws.accept(req);
            if (script.wait_for_first) {
                beast::flat_buffer in;
                ws.read(in);
                std::lock_guard lock(mutex);
                firsts.push_back(beast::buffers_to_string(in.data()));
            }
            for (const auto& m : script.messages) {
                // Sets the type of the next message, so it is set anew for each one and text and
                // binary can alternate.
                ws.binary(m.binary);
                ws.write(asio::buffer(m.data));
            }
            if (script.end == WsScript::End::Close) {
                ws.close(websocket::close_code::normal);
                // Drain until the client's close reply arrives (or the connection goes).
                beast::flat_buffer rest;
                boost::system::error_code ec;
                while (!ec) ws.read(rest, ec);
            } else {
                // Sends nothing more, but keeps reading so that the client's close or the
                // destructor's shutdown is noticed as an error, which ends the loop.
                beast::flat_buffer rest;
                boost::system::error_code ec;
                while (!ec) ws.read(rest, ec);
            }
        } catch (const std::exception&) {
        }
        // Reached after a thrown error too, so a client that drops midway through the script still
        // counts as ended.
        ++ended;
    }
};

ImageGenWs::ImageGenWs(WsScript script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([impl = impl_.get()] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            boost::system::error_code ec;
            impl->acceptor.accept(*socket, ec);
            if (ec || impl->stopping) return;
            // Held over both additions, so the socket and its thread are listed together. The new
            // thread may have to wait for this lock before it can record its upgrade.
            std::lock_guard lock(impl->mutex);
            impl->sockets.push_back(socket);
            impl->connections.emplace_back([impl, socket] { impl->serve(socket); });
        }
    });
}

ImageGenWs::~ImageGenWs() {
    impl_->stopping = true;
    boost::system::error_code ec;
    // Shutting the listening socket down wakes the blocked accept on Linux.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Once the accept thread is gone, no socket or thread can be added, so the lists handled below
    // are complete.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    impl_->acceptor.close(ec);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& s : impl_->sockets) {
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
        // Moved out so that the joins happen without the lock: a serving thread may still need the
        // mutex to record something, and joining it with the mutex held would deadlock.
        threads.swap(impl_->connections);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::uint16_t ImageGenWs::port() const { return impl_->port; }

std::string ImageGenWs::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<WsUpgrade> ImageGenWs::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

std::vector<std::string> ImageGenWs::first_messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->firsts;
}

int ImageGenWs::ended() const { return impl_->ended.load(); }

}  // namespace ovik::fakes
